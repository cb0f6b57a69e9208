#include "json/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/ascii.h"
#include "base/float_digits.h"
#include "base/utf8.h"
#include "json/json_reader.h"

namespace tervano::json {

namespace {

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += ascii::kHexLower[(cp >> 12) & 0xF];
  out += ascii::kHexLower[(cp >> 8) & 0xF];
  out += ascii::kHexLower[(cp >> 4) & 0xF];
  out += ascii::kHexLower[cp & 0xF];
}

// The whitespace between tokens goes; inside strings the characters that are unsafe in HTML or
// in script blocks are escaped the same way string() does. The text must already be valid JSON.
std::string compact(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      out += in[++i];  // a valid text never ends inside an escape
      continue;
    }
    if (c == '"') inString = false;
    if (c == '<' || c == '>' || c == '&') {
      appendUnicodeEscape(out, static_cast<unsigned char>(c));
      continue;
    }
    // The reader accepts invalid UTF-8 inside strings, so a valid text may still carry it: it is
    // replaced as string() does, and U+2028/U+2029 are escaped.
    if (static_cast<unsigned char>(c) >= 0x80) {
      const auto d = utf8::decode(in.substr(i));
      if (d.cp == utf8::kInvalid) {
        out += "\\ufffd";
      } else if (d.cp == 0x2028 || d.cp == 0x2029) {
        appendUnicodeEscape(out, d.cp);
      } else {
        out.append(in.substr(i, d.size));
      }
      i += d.size - 1;
      continue;
    }
    out += c;
  }
  return out;
}

// Lays a compact text out with one member or element per line, like the indented form of other
// JSON tools: empty containers stay "{}" and "[]", a blank follows each colon.
std::string indentText(std::string_view in, int indent) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool needLine = false;  // an opened container waits for its first member
  bool inString = false;
  const auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth * indent), ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (inString) {
      out += c;
      if (c == '\\') {
        out += in[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (needLine && c != '}' && c != ']') {
      needLine = false;
      newline();
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        ++depth;
        needLine = true;
        break;
      case '}':
      case ']':
        --depth;
        if (needLine) {
          needLine = false;
        } else {
          newline();
        }
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '"':
        inString = true;
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Writer::Writer(int indent) : style_{.indent = indent} {}

Writer::Writer(Style style) : style_(style) {}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += style_.spaced ? ", " : ",";
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  beforeValue();
  out_ += '"';
  out_ += escape(k, style_.htmlSafe);
  out_ += style_.spaced ? "\": " : "\":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  out_ += '"';
  out_ += escape(s, style_.htmlSafe);
  out_ += '"';
  return *this;
}

Writer& Writer::number(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::number(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::float32(float v) {
  beforeValue();
  if (!std::isfinite(v)) {
    failed_ = true;
    return *this;
  }
  out_ += float32Text(v);
  return *this;
}

Writer& Writer::time(WallTime t) {
  beforeValue();
  const std::string s = rfc3339(t);
  if (s.empty()) {
    failed_ = true;
    return *this;
  }
  out_ += '"';
  out_ += s;
  out_ += '"';
  return *this;
}

Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view text) {
  beforeValue();
  // A text that is not one valid JSON value would corrupt the document around it.
  if (!parse(text).ok()) {
    failed_ = true;
    return *this;
  }
  out_ += compact(text);
  return *this;
}

std::optional<std::string> Writer::take() {
  if (failed_) return std::nullopt;
  if (style_.indent > 0) return indentText(out_, style_.indent);
  return std::move(out_);
}

std::optional<std::string> encode(const Encoder& e, int indent) {
  Writer w(indent);
  e(w);
  return w.take();
}

std::string float32Text(float v) {
  if (!std::isfinite(v)) return {};
  const float a = std::fabs(v);
  const auto d = shortestDigits(v);
  if (a == 0 || (a >= 1e-6f && a < 1e21f)) return plainNotation(d);
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  // Two exponent digits at least, except that a single negative digit keeps no zero: 1e-7.
  const int ax = std::abs(d.exp);
  if (ax < 10 && d.exp > 0) out += '0';
  out += std::to_string(ax);
  return out;
}

bool isNumber(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && ascii::isDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::string escape(std::string_view s, bool htmlSafe) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          if (htmlSafe) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto d = utf8::decode(s.substr(i));
    if (d.cp == utf8::kInvalid) {
      out += "\\ufffd";
    } else if (htmlSafe && (d.cp == 0x2028 || d.cp == 0x2029)) {
      // Valid JSON, but they end a line inside a script block.
      appendUnicodeEscape(out, d.cp);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

}  // namespace tervano::json
