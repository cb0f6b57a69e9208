#include "exports/recorder/csv_text.h"

#include <cmath>

#include "base/utf8.h"
#include "json/json_writer.h"

namespace tervano::recorder {
namespace {

// C0 controls, DEL and the C1 controls.
bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::string cleanText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = utf8::decode(s);
    if (d.cp == utf8::kInvalid || isControl(d.cp)) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::string csvField(std::string_view text) {
  std::string clean = cleanText(text);
  if (clean.find_first_of(",\"") == std::string::npos) return clean;
  std::string out = "\"";
  for (const char c : clean) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

bool markedAsText(std::string_view cell) {
  const auto first = cell.find_first_not_of(kTextMark);
  return first > 0 && first != std::string_view::npos &&
         kFormulaStarts.find(cell[first]) != std::string_view::npos;
}

std::string headerCell(const Column& column) {
  std::string cell = column.name + " [" + column.unit + "]";
  // Also "'=x": marked as "''=x", so that a reader, dropping one mark, gets the name back.
  const auto first = cell.find_first_not_of(kTextMark);
  if (kFormulaStarts.find(cell[first]) != std::string_view::npos) cell.insert(cell.begin(), kTextMark);
  return csvField(cell);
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
    out += headerCell(c);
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
