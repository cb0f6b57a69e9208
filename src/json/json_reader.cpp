/*
 * Recursive-descent parsing of a JSON text, plus the conversion of number literals. parse() runs a
 * Parser, whose value() picks a branch from one character; object() and array() call back into
 * value() for what they contain. The methods share the read position pos_: on success each leaves
 * it just past what it consumed, on failure on the character that fail() is to name. Texts are
 * copied into the Value tree, so the tree does not depend on the input. A number stays text until
 * toUnsigned() or toFloat32() converts it.
 */
#include "json/json_reader.h"

#include <charconv>
#include <cmath>

#include "base/ascii.h"
#include "base/strfmt.h"
#include "base/utf8.h"

namespace tervano::json {

namespace {

// Deep enough for any document of this program, shallow enough for the stack of any thread.
constexpr int kMaxDepth = 512;

// Good for one run(), since pos_ is never set back to the start. s_ is only a view, so the text
// has to stay alive until run() returns. Inside the class an empty Error means success.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> run() {
    Value v;
    skipSpace();
    if (auto err = value(v, 0)) return *err;
    skipSpace();
    if (pos_ < s_.size()) return *fail("after top-level value");
    return v;
  }

 private:
  // Takes the blame from pos_, so a caller must stand on the offending character first. At the end
  // of the text the context is not used, which is why the end checks pass an empty one.
  Error fail(const char* context) {
    if (pos_ >= s_.size()) return makeError("unexpected end of JSON input");
    return makeError(
        strprintf("invalid character %s %s (offset %zu)", charText(s_[pos_]).c_str(), context, pos_));
  }

  static std::string charText(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes outside printable ASCII are shown in hex, a newline as 0x0a, so that the message
    // itself stays printable.
    if (u < 0x20 || u >= 0x7F) return strprintf("0x%02x", u);
    return strprintf("'%c'", c);
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // Expects pos_ on the first character of the value, with whitespace already skipped. The
  // top-level value has depth 0 and each container adds one: 513 nested arrays still parse if the
  // innermost is empty, but an element inside it would have depth 513 and is refused, which bounds
  // the recursion.
  Error value(Value& v, int depth) {
    if (depth > kMaxDepth) return makeError("JSON nested too deeply");
    if (pos_ >= s_.size()) return fail("");
    switch (s_[pos_]) {
      case '{':
        return object(v, depth);
      case '[':
        return array(v, depth);
      case '"':
        v.kind = Value::Kind::String;
        return string(v.text);
      case 't':
        return literal("true", v, Value::Kind::Bool, true);
      case 'f':
        return literal("false", v, Value::Kind::Bool, false);
      case 'n':
        return literal("null", v, Value::Kind::Null, false);
      default:
        if (s_[pos_] == '-' || ascii::isDigit(s_[pos_])) return number(v);
        return fail("looking for beginning of value");
    }
  }

  Error literal(std::string_view word, Value& v, Value::Kind kind, bool b) {
    // Stops at the first mismatch, so "trux" is reported at its x. In "truex" the word matches,
    // and the caller rejects the x left over.
    for (char c : word) {
      if (!peek(c)) return fail("in literal");
      ++pos_;
    }
    v.kind = kind;
    v.boolean = b;
    return std::nullopt;
  }

  Error object(Value& v, int depth) {
    v.kind = Value::Kind::Object;
    ++pos_;
    skipSpace();
    if (peek('}')) {
      ++pos_;
      return std::nullopt;
    }
    for (;;) {
      skipSpace();
      // Also reached after a comma, where a closing brace is no longer accepted: this refuses
      // {"a":1,}.
      if (!peek('"')) return fail("looking for beginning of object key string");
      std::pair<std::string, Value> m;
      if (auto err = string(m.first)) return err;
      skipSpace();
      if (!peek(':')) return fail("after object key");
      ++pos_;
      skipSpace();
      if (auto err = value(m.second, depth + 1)) return err;
      v.members.push_back(std::move(m));
      skipSpace();
      if (peek(',')) {
        ++pos_;
        continue;
      }
      if (peek('}')) {
        ++pos_;
        return std::nullopt;
      }
      return fail("after object key:value pair");
    }
  }

  Error array(Value& v, int depth) {
    v.kind = Value::Kind::Array;
    ++pos_;
    skipSpace();
    if (peek(']')) {
      ++pos_;
      return std::nullopt;
    }
    for (;;) {
      skipSpace();
      Value item;
      // After a comma a closing bracket ends up in value(), which finds no value starting with it,
      // so [1,] fails.
      if (auto err = value(item, depth + 1)) return err;
      v.items.push_back(std::move(item));
      skipSpace();
      if (peek(',')) {
        ++pos_;
        continue;
      }
      if (peek(']')) {
        ++pos_;
        return std::nullopt;
      }
      return fail("after array element");
    }
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && ascii::isDigit(s_[pos_])) ++pos_;
    return pos_ > start;
  }

  Error number(Value& v) {
    const std::size_t start = pos_;
    if (peek('-')) ++pos_;
    // A leading zero is the whole integer part: in 01 the literal ends after the 0, and the caller
    // fails on the 1.
    if (peek('0')) {
      ++pos_;
    } else if (!digits()) {
      return fail("in numeric literal");
    }
    if (peek('.')) {
      ++pos_;
      if (!digits()) return fail("after decimal point in numeric literal");
    }
    if (peek('e') || peek('E')) {
      ++pos_;
      if (peek('+') || peek('-')) ++pos_;
      if (!digits()) return fail("in exponent of numeric literal");
    }
    v.kind = Value::Kind::Number;
    v.text.assign(s_.substr(start, pos_ - start));
    return std::nullopt;
  }

  // Reads four hex digits into 0 to 0xFFFF. pos_ moves only on success, so a bad or cut-off escape
  // leaves it right after the u.
  std::optional<unsigned> hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return std::nullopt;
      }
    }
    pos_ += 4;
    return v;
  }

  // Appends the decoded text to out, which callers pass in empty, and ends just past the closing
  // quote. Raw control characters are refused; they must come as escapes.
  Error string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return fail("");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (c < 0x20) return fail("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return fail("");
        const char e = s_[pos_++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out += e;
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto cp = hex4();
            if (!cp) return fail("in \\u hexadecimal character escape");
            char32_t r = *cp;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate counts only with its low half right after it.
              const std::size_t save = pos_;
              std::optional<unsigned> lo;
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                pos_ += 2;
                lo = hex4();
              }
              if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (*lo - 0xDC00);
              } else {
                // Go back to just after the high half, so that an escape following it is decoded
                // in its own right, or reported if it is malformed, instead of being swallowed.
                pos_ = save;
                r = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = 0xFFFD;
            }
            utf8::append(out, r);
            break;
          }
          default:
            // Back onto the character after the backslash, which was already consumed, so that
            // fail() names it.
            --pos_;
            return fail("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const auto d = utf8::decode(s_.substr(pos_));
      if (d.cp == utf8::kInvalid) {
        utf8::append(out, utf8::kReplacement);
      } else {
        out.append(s_.substr(pos_, d.size));
      }
      pos_ += d.size;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The power of ten of the first significant digit of a valid number literal ("0.05" gives -2,
// "12e3" gives 4); 0 for zero.
long long decimalExponent(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  const auto ePos = t.find_first_of("eE");
  long long exp = 0;
  if (ePos != std::string_view::npos) {
    std::string_view es = t.substr(ePos + 1);
    // from_chars accepts a minus sign but no plus sign.
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    if (std::from_chars(es.data(), es.data() + es.size(), exp).ec != std::errc())
      exp = es.front() == '-' ? -(1LL << 40) : (1LL << 40);  // absurdly long exponent
    t = t.substr(0, ePos);
  }
  const auto dot = t.find('.');
  const std::string_view intPart = t.substr(0, dot);
  const std::string_view fracPart = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  const auto firstInt = intPart.find_first_not_of('0');
  // Counts the integer digits from the first nonzero one: for "12e3" that is 3 + 2 - 1 = 4.
  if (firstInt != std::string_view::npos) return exp + static_cast<long long>(intPart.size() - firstInt) - 1;
  const auto firstFrac = fracPart.find_first_not_of('0');
  if (firstFrac == std::string_view::npos) return 0;
  // Each zero after the point lowers the result by one: for "0.05" that is 0 - 1 - 1 = -2.
  return exp - static_cast<long long>(firstFrac) - 1;
}

}  // namespace

Value::Value() = default;

const char* Value::kindName() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "?";
}

Result<Value> parse(std::string_view text) { return Parser(text).run(); }

// max itself is still accepted. from_chars stops at a point or an exponent, so "1.0" and "1e3"
// fail the end check although their values are whole, and a minus sign is not read at all.
std::optional<uint64_t> toUnsigned(const Value& v, uint64_t max) {
  if (v.kind != Value::Kind::Number) return std::nullopt;
  uint64_t out = 0;
  const char* end = v.text.data() + v.text.size();
  const auto r = std::from_chars(v.text.data(), end, out, 10);
  if (r.ec != std::errc() || r.ptr != end || out > max) return std::nullopt;
  return out;
}

// Fails for a value too large for a float, while one too small is rounded towards zero and keeps
// its sign. "1e39" gives nullopt, "-1e-50" gives -0.0.
std::optional<float> toFloat32(const Value& v) {
  if (v.kind != Value::Kind::Number) return std::nullopt;
  float out = 0;
  const char* end = v.text.data() + v.text.size();
  const auto r = std::from_chars(v.text.data(), end, out);
  if (r.ptr != end) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range either way; only too large is an error, too small reads as a denormal or zero.
    if (decimalExponent(v.text) >= 0) return std::nullopt;
    // The wider range of double still holds many values that float parsing refused. If the literal
    // is too small even for that, d keeps its 0 and only the sign is left to apply.
    double d = 0;
    std::from_chars(v.text.data(), end, d);
    const bool neg = v.text.front() == '-';
    return d != 0 ? static_cast<float>(d) : (neg ? -0.0f : 0.0f);
  }
  if (r.ec != std::errc() || !std::isfinite(out)) return std::nullopt;
  return out;
}

}  // namespace tervano::json
