#include "trelbus/treldevice/value_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace tervano::treldevice {

namespace {

std::optional<std::string> special(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return std::nullopt;
}

struct Fixed {
  int decimals;
  char conv;  // 'f' or 'e'
};

// "%0.<d>f" or "%0.<d>e" with one or two digits; anything else is not one of ours.
std::optional<Fixed> parseFixed(std::string_view fmt) {
  if (fmt.size() < 5 || fmt.substr(0, 3) != "%0.") return std::nullopt;
  const char conv = fmt.back();
  if (conv != 'f' && conv != 'e') return std::nullopt;
  const std::string_view d = fmt.substr(3, fmt.size() - 4);
  if (d.empty() || d.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return Fixed{n, conv};
}

}  // namespace

std::string FormatShortest(float v) {
  if (auto s = special(v)) return *s;
  char buf[32];
  // Shortest digits, already laid out as d.ddde±XX with at least two exponent digits.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto ePos = sci.find('e');
  int exp = 0;
  std::string_view es(sci.data() + ePos + 1, sci.size() - ePos - 1);
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (exp < -4 || exp >= 6) return sci;

  std::string out;
  std::string digits;
  for (char c : std::string_view(sci).substr(0, ePos)) {
    if (c == '-') {
      out += c;
    } else if (c != '.') {
      digits += c;
    }
  }
  const int nd = static_cast<int>(digits.size());
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - nd), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp + 1));
  }
  return out;
}

std::string FormatValue(std::string_view fmt, float v) {
  const auto fixed = parseFixed(fmt);
  if (!fixed) return FormatShortest(v);
  if (auto s = special(v)) return *s;
  // The float widens to double without loss, and to_chars rounds that exact value, an exact tie
  // to even, like printf in the C locale but whatever locale a toolkit has switched to.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v),
                               fixed->conv == 'f' ? std::chars_format::fixed : std::chars_format::scientific,
                               fixed->decimals);
  if (r.ec != std::errc()) return FormatShortest(v);
  return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace tervano::treldevice
