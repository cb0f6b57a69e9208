/*
 * Appends the building blocks of the Prometheus text format to the caller's string: family
 * headers, quoted label values and numbers. The caller keeps the order, a header before its
 * samples.
 */
#include "exposition_text.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace tervano::metrics {

void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  // Help text stands unquoted, so only backslash and newline need escaping, not the double quote.
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void AppendLabelValue(std::string& out, std::string_view value) {
  out += '"';
  while (!value.empty()) {
    // Goes by whole characters so that a broken sequence becomes a replacement character and the
    // output stays valid UTF-8.
    const auto d = utf8::decode(value);
    const auto bytes = value.substr(0, d.size);
    value.remove_prefix(d.size);
    if (d.cp == '\\') {
      out += "\\\\";
    } else if (d.cp == '"') {
      out += "\\\"";
    } else if (d.cp == '\n') {
      out += "\\n";
    } else if (d.cp == utf8::kInvalid || d.cp < 0x20 || d.cp == 0x7F) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out += bytes;
    }
  }
  out += '"';
}

namespace {

template <class F>
void appendNumber(std::string& out, F value) {
  // to_chars would write nan and inf, not the format's spellings.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
  }
}

}  // namespace

void AppendSampleValue(std::string& out, double value) { appendNumber(out, value); }
// Kept apart from double: widened first, 21.46f would print as 21.459999084472656.
void AppendSampleValue(std::string& out, float value) { appendNumber(out, value); }

}  // namespace tervano::metrics
