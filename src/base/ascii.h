// The ASCII character classes, hex digits and case folding that wire formats use. Protocol texts
// (header names, schemes, host names, hex escapes) are ASCII whatever the locale says, so nothing
// here consults the C library's locale-dependent <cctype>. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tervano::ascii {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
constexpr bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 0..15 for a hex digit of either case, -1 for any other character.
constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for a non-empty text of decimal digits only.
constexpr bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// 'A'..'Z' lowered; every other byte, UTF-8 included, unchanged.
constexpr char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

// Equal when lowered as above.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLower(a[i]) != toLower(b[i])) return false;
  return true;
}

}  // namespace tervano::ascii
