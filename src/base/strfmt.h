// Text formatting helpers shared by every subsystem: printf into std::string, and the quoted form
// used by error messages ("%q": double quotes with backslash escapes).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tervano {

std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list ap);

// "%q": the text in double quotes, with \" \\ \a \b \f \n \r \t \v, \xHH for other control bytes
// and invalid UTF-8, \u/\U for other non-printable characters.
std::string quote(std::string_view s);
// The single-character form of "%q": 'x', '\'', '\x01', '\u00a0'.
std::string quoteRune(char32_t r);
// Characters in a UTF-8 text, each ill-formed byte counting as one (the width rule of padding).
std::size_t runeCount(std::string_view s);

// Bytes as decimal numbers separated by blanks inside square brackets: "[1 65]", "[]" when empty.
std::string bytesString(std::span<const uint8_t> bytes);

}  // namespace tervano
