// The JSON writer fed with texts, floats, times and raw JSON texts made from the input, nested in
// arrays and objects. Its output, compact and indented, must be valid UTF-8, must parse with the
// program's own reader, and must read back as the values written: texts with invalid bytes as
// U+FFFD, floats bit for bit, raw texts as the tree they parse to. A document fails exactly when a
// non-finite float, an unwritable time or a raw text that is not JSON went into it.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_text.h"
#include "check.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

using namespace tervano;
using json::Value;
using json::Writer;

namespace {

constexpr int kMaxDepth = 6;
constexpr int kMaxItems = 6;
// Marks an expected number written by float32(); the rest of its text is the float's bits.
constexpr char kFloatMark = 'f';

// Strict UTF-8 (no overlong forms, surrogates or code points above U+10FFFF), written here apart
// from the decoder the writer and reader share.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The text as the reader gives it back: each byte that does not start a valid sequence becomes
// U+FFFD. Uses the same maximal-subpart rule as validUtf8 by trying 4, 3 and 2 byte sequences.
std::string sanitized(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    for (size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
      if (validUtf8(s.substr(i, len))) {
        n = len;
        break;
      }
    }
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits without a trailing zero, then "Z" or
// "+HH:MM" / "-HH:MM".
bool rfc3339Shape(std::string_view t) {
  const auto digits = [&](size_t at, size_t n) {
    if (at + n > t.size()) return false;
    for (size_t i = at; i < at + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  if (t.size() < 20 || !digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2) ||
      t[10] != 'T' || !digits(11, 2) || t[13] != ':' || !digits(14, 2) || t[16] != ':' || !digits(17, 2))
    return false;
  size_t i = 19;
  if (t[i] == '.') {
    size_t n = 0;
    while (digits(i + 1 + n, 1)) ++n;
    if (n < 1 || n > 9 || t[i + n] == '0') return false;
    i += 1 + n;
  }
  if (i < t.size() && t[i] == 'Z') return i + 1 == t.size();
  return i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && digits(i + 1, 2) && t[i + 3] == ':' &&
         digits(i + 4, 2);
}

bool same(const Value& got, const Value& want) {
  if (want.kind == Value::Kind::Number && !want.text.empty() && want.text[0] == kFloatMark) {
    const auto f = json::toFloat32(got);
    return f && std::bit_cast<uint32_t>(*f) == static_cast<uint32_t>(std::stoul(want.text.substr(1)));
  }
  if (got.kind != want.kind || got.boolean != want.boolean || got.text != want.text ||
      got.items.size() != want.items.size() || got.members.size() != want.members.size())
    return false;
  for (size_t i = 0; i < want.items.size(); ++i)
    if (!same(got.items[i], want.items[i])) return false;
  for (size_t i = 0; i < want.members.size(); ++i)
    if (got.members[i].first != want.members[i].first || !same(got.members[i].second, want.members[i].second))
      return false;
  return true;
}

// Writes every value to a compact and an indented writer at once.
class Gen {
 public:
  Gen(FuzzedDataProvider& f, int indent) : f_(f), compact_(0), indented_(indent) {}

  void value(Value& want, int depth) {
    const int last = depth < kMaxDepth ? 10 : 8;
    switch (f_.ConsumeIntegralInRange(0, last)) {
      case 0: {
        const std::string s = f_.ConsumeRandomLengthString(48);
        both([&](Writer& w) { w.string(s); });
        want.kind = Value::Kind::String;
        want.text = sanitized(s);
        break;
      }
      case 1: {
        const float v = std::bit_cast<float>(f_.ConsumeIntegral<uint32_t>());
        both([&](Writer& w) { w.float32(v); });
        if (!std::isfinite(v)) shouldFail_ = true;
        want.kind = Value::Kind::Number;
        want.text = kFloatMark + std::to_string(std::bit_cast<uint32_t>(v));
        break;
      }
      case 2: {
        const WallTime t{std::chrono::nanoseconds(f_.ConsumeIntegral<int64_t>())};
        both([&](Writer& w) { w.time(t); });
        const std::string s = rfc3339(t);
        if (s.empty()) shouldFail_ = true;
        FUZZ_CHECK(s.empty() || rfc3339Shape(s), "time written as %s", s.c_str());
        want.kind = Value::Kind::String;
        want.text = s;
        break;
      }
      case 3: {
        const std::string s = f_.ConsumeRandomLengthString(96);
        both([&](Writer& w) { w.raw(s); });
        auto tree = json::parse(s);
        if (tree) {
          want = std::move(*tree);
        } else {
          shouldFail_ = true;
        }
        break;
      }
      case 4: {
        const auto n = f_.ConsumeIntegral<uint64_t>();
        both([&](Writer& w) { w.number(n); });
        want.kind = Value::Kind::Number;
        want.text = std::to_string(n);
        break;
      }
      case 5: {
        const auto n = f_.ConsumeIntegral<int64_t>();
        both([&](Writer& w) { w.number(n); });
        want.kind = Value::Kind::Number;
        want.text = std::to_string(n);
        break;
      }
      case 6: {
        const bool b = f_.ConsumeBool();
        both([&](Writer& w) { w.boolean(b); });
        want.kind = Value::Kind::Bool;
        want.boolean = b;
        break;
      }
      case 7:
      case 8:
        both([&](Writer& w) { w.null(); });
        want.kind = Value::Kind::Null;
        break;
      case 9: {
        both([&](Writer& w) { w.beginArray(); });
        want.kind = Value::Kind::Array;
        for (int n = f_.ConsumeIntegralInRange(0, kMaxItems); n > 0; --n)
          value(want.items.emplace_back(), depth + 1);
        both([&](Writer& w) { w.endArray(); });
        break;
      }
      default: {
        both([&](Writer& w) { w.beginObject(); });
        want.kind = Value::Kind::Object;
        for (int n = f_.ConsumeIntegralInRange(0, kMaxItems); n > 0; --n) {
          const std::string k = f_.ConsumeRandomLengthString(16);
          both([&](Writer& w) { w.key(k); });
          auto& m = want.members.emplace_back(sanitized(k), Value{});
          value(m.second, depth + 1);
        }
        both([&](Writer& w) { w.endObject(); });
      }
    }
  }

  bool shouldFail() const { return shouldFail_; }
  Writer& compact() { return compact_; }
  Writer& indented() { return indented_; }

 private:
  template <class F>
  void both(F f) {
    f(compact_);
    f(indented_);
  }

  FuzzedDataProvider& f_;
  Writer compact_, indented_;
  bool shouldFail_ = false;
};

void checkDocument(const std::optional<std::string>& doc, const Value& want, bool shouldFail, bool compact) {
  const char* form = compact ? "compact" : "indented";
  FUZZ_CHECK(doc.has_value() == !shouldFail, "%s document %s", form,
             doc ? "written although it should fail" : "failed");
  if (!doc) return;
  FUZZ_CHECK(validUtf8(*doc), "%s document is not valid UTF-8: %s", form, doc->c_str());
  const auto tree = json::parse(*doc);
  FUZZ_CHECK(tree.ok(), "%s document does not parse (%s): %s", form, tree.error().msg.c_str(), doc->c_str());
  FUZZ_CHECK(same(*tree, want), "%s document reads back different: %s", form, doc->c_str());
  if (!compact) return;
  // Safe to embed in HTML and script blocks, and without raw control characters.
  for (size_t i = 0; i < doc->size(); ++i) {
    const auto c = static_cast<uint8_t>((*doc)[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', "compact document has byte 0x%02x at %zu: %s",
               c, i, doc->c_str());
    FUZZ_CHECK(!(c == 0xE2 && i + 2 < doc->size() && static_cast<uint8_t>((*doc)[i + 1]) == 0x80 &&
                 (static_cast<uint8_t>((*doc)[i + 2]) & 0xFE) == 0xA8),
               "compact document has U+2028/U+2029 at %zu: %s", i, doc->c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider f(data, size);
  Gen g(f, f.ConsumeIntegralInRange(1, 4));
  Value want;
  g.value(want, 0);
  checkDocument(g.compact().take(), want, g.shouldFail(), true);
  checkDocument(g.indented().take(), want, g.shouldFail(), false);
  return 0;
}
