#include "base/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace tervano::utf8 {
namespace {

using namespace std::string_view_literals;

// Every code point of the text, kInvalid for each byte that starts no well-formed sequence.
std::vector<char32_t> decodeAll(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    const Decoded d = decode(s);
    out.push_back(d.cp);
    s.remove_prefix(d.size);
  }
  return out;
}

TEST(Utf8, DecodeTable) {
  const struct {
    std::string_view in;
    std::vector<char32_t> want;
  } cases[] = {
      {"a\0z"sv, {'a', 0, 'z'}},
      {"\x7f", {0x7f}},
      {"\xc2\x80", {0x80}},                                            // smallest two-byte form
      {"caf\xc3\xa9", {'c', 'a', 'f', 0xe9}},                          //
      {"\xe0\xa0\x80", {0x800}},                                       // smallest three-byte form
      {"\xe2\x82\xac", {0x20ac}},                                      //
      {"\xed\x9f\xbf", {0xd7ff}},                                      // last before the surrogates
      {"\xee\x80\x80", {0xe000}},                                      // first after them
      {"\xef\xbf\xbf", {0xffff}},                                      //
      {"\xf0\x90\x80\x80", {0x10000}},                                 // smallest four-byte form
      {"\xf4\x8f\xbf\xbf", {0x10ffff}},                                // the last code point
      {"\xff", {kInvalid}},                                            // never valid
      {"\x80z", {kInvalid, 'z'}},                                      // stray continuation byte
      {"\xc0\xaf", {kInvalid, kInvalid}},                              // overlong, each byte on its own
      {"\xc1\xbf", {kInvalid, kInvalid}},                              //
      {"\xe0\x9f\xbf", {kInvalid, kInvalid, kInvalid}},                // overlong three-byte
      {"\xed\xa0\x80", {kInvalid, kInvalid, kInvalid}},                // encoded surrogate
      {"\xf0\x8f\xbf\xbf", {kInvalid, kInvalid, kInvalid, kInvalid}},  // overlong four-byte
      {"\xf4\x90\x80\x80", {kInvalid, kInvalid, kInvalid, kInvalid}},  // above U+10FFFF
      {"\xf5\x80\x80\x80", {kInvalid, kInvalid, kInvalid, kInvalid}},
      {"a\xc3", {'a', kInvalid}},                // cut short at the end
      {"\xe2\x82z", {kInvalid, kInvalid, 'z'}},  // cut short before an ASCII byte
      {"\xe2\xc3\xa9", {kInvalid, 0xe9}},        // a new start inside a sequence
  };
  for (const auto& c : cases) EXPECT_EQ(decodeAll(c.in), c.want) << "bytes: " << c.in.size();
}

TEST(Utf8, DecodeReportsTheSequenceLength) {
  EXPECT_EQ(decode("a").size, 1u);
  EXPECT_EQ(decode("\xc3\xa9!").size, 2u);
  EXPECT_EQ(decode("\xe2\x82\xac!").size, 3u);
  EXPECT_EQ(decode("\xf0\x9f\x98\x80!").size, 4u);
  EXPECT_EQ(decode("\xf0\x9f\x98").size, 1u);
}

TEST(Utf8, AppendTable) {
  const struct {
    char32_t cp;
    std::string_view want;
  } cases[] = {
      {0, "\0"sv},
      {'A', "A"},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
      // What no well-formed text can carry is shown as the replacement character.
      {0xd800, "\xef\xbf\xbd"},
      {0xdfff, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
      {kInvalid, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append(out, c.cp);
    EXPECT_EQ(out, "x" + std::string(c.want)) << std::hex << static_cast<unsigned>(c.cp);
  }
}

TEST(Utf8, EveryCodePointRoundTrips) {
  for (char32_t cp = 0; cp <= 0x10ffff; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    std::string s;
    append(s, cp);
    const Decoded d = decode(s);
    ASSERT_EQ(d.cp, cp);
    ASSERT_EQ(d.size, s.size());
  }
}

}  // namespace
}  // namespace tervano::utf8
