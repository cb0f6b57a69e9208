// The shortest decimal digits of a float that read back as the same float, and their layout in
// plain notation; shared by the JSON writer and the display formats, which differ only in when
// they switch to exponent notation.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace tervano {

struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros beyond the first digit: "12" for 1.2e+05
  int exp = 0;         // decimal exponent of the first digit
};

// v must be finite.
inline ShortestDigits shortestDigits(float v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  ShortestDigits d;
  if (s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const auto ePos = s.find('e');
  for (char c : s.substr(0, ePos))
    if (c != '.') d.digits += c;
  std::string_view es = s.substr(ePos + 1);
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), d.exp);
  return d;
}

// "123456", "0.0001", "21.5": the digits placed around the decimal point, no exponent.
inline std::string plainNotation(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  const int nd = static_cast<int>(d.digits.size());
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out += d.digits;
  } else if (d.exp + 1 >= nd) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exp + 1 - nd), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.exp + 1));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exp + 1));
  }
  return out;
}

}  // namespace tervano
