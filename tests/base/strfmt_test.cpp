#include "base/strfmt.h"

#include <gtest/gtest.h>

namespace tervano {
namespace {

using namespace std::string_view_literals;

TEST(Quote, EscapesLikeAStringLiteral) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"tcp://localhost:1883", R"("tcp://localhost:1883")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x01\x1f\x7f"sv, R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD is printable
      {"\xff", R"("\xff")"},                    // never valid in UTF-8
      {"a\xc3", R"("a\xc3")"},                  // cut short
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},    // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << c.in.size();
}

TEST(QuoteRune, SingleQuotedCharacter) {
  const struct {
    char32_t in;
    std::string_view want;
  } cases[] = {
      {'x', "'x'"},          {'\'', R"('\'')"},
      {'"', R"('"')"},       {'\\', R"('\\')"},
      {'\n', R"('\n')"},     {0x01, R"('\x01')"},
      {0xe9, "'\xc3\xa9'"},  {0xa0, R"('\u00a0')"},
      {0x80, R"('\u0080')"}, {0x110000, "'\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteRune(c.in), c.want) << "rune " << static_cast<unsigned>(c.in);
}

TEST(RuneCount, CountsCharactersAndBadBytes) {
  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("wait"), 4u);
  EXPECT_EQ(runeCount("caf\xc3\xa9"), 4u);
  EXPECT_EQ(runeCount("\xf0\x9f\x98\x80"), 1u);
  EXPECT_EQ(runeCount("a\xe2\x82"), 3u);  // a cut-short sequence counts byte by byte
}

}  // namespace
}  // namespace tervano
