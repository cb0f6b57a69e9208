// The program's one UTF-8 decoder and encoder. Strict like the web's decoders: no overlong forms,
// no surrogates, nothing above U+10FFFF; each byte of an ill-formed sequence counts on its own, so
// a text with a bad byte keeps every good character around it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tervano::utf8 {

// What decode() answers for a byte that does not start a well-formed sequence.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;
inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;       // the code point, or kInvalid
  std::size_t size;  // bytes it takes; 1 for kInvalid
};

// The code point at the start of s. s must not be empty.
Decoded decode(std::string_view s);

// Appends the encoding of cp; a surrogate or a value above U+10FFFF is written as U+FFFD, as
// decoders show it.
void append(std::string& out, char32_t cp);

}  // namespace tervano::utf8
