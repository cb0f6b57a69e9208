#include "trelbus/treldevice/value_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/float_digits.h"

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
  const auto d = shortestDigits(v);
  if (d.exp >= -4 && d.exp < 6) return plainNotation(d);
  char buf[32];
  // Shortest digits, already laid out as d.ddde±XX with at least two exponent digits.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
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
