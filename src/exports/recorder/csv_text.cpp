#include "exports/recorder/csv_text.h"

#include <cmath>

#include "base/utf8.h"
#include "json/json_writer.h"

namespace tervano::recorder {
namespace {

// Valid UTF-8 without NUL, the common case, passes through as it is.
std::string cleanUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = utf8::decode(s);
    if (d.cp == utf8::kInvalid || d.cp == 0) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

std::string csvField(std::string_view text) {
  std::string clean = cleanUtf8(text);
  if (clean.find_first_of(",\"\r\n") == std::string::npos) return clean;
  std::string out = "\"";
  for (const char c : clean) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string valueText(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The page gets the same text of the value in its JSON, so a file and a chart never disagree.
  return json::float32Text(v);
}

std::string headerLine(std::span<const Column> columns) {
  std::string out = "time,counter";
  for (const Column& c : columns) {
    out += ',';
    out += csvField(c.name + " [" + c.unit + "]");
  }
  out += kLineEnd;
  return out;
}

std::string rowLine(std::string_view time, std::uint8_t counter, std::span<const float> values,
                    std::size_t columns) {
  std::string out;
  out.reserve(time.size() + 8 + columns * 12);
  out += time;
  out += ',';
  out += std::to_string(counter);
  for (std::size_t i = 0; i < columns; ++i) {
    out += ',';
    if (i < values.size()) out += valueText(values[i]);
  }
  out += kLineEnd;
  return out;
}

}  // namespace tervano::recorder
