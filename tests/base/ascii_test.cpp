#include "base/ascii.h"

#include <gtest/gtest.h>

namespace tervano::ascii {
namespace {

// Every byte against the classes as the C locale defines them, so that no table can drift.
TEST(Ascii, ClassesAgreeWithTheCLocaleForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool ascii = b < 0x80;
    SCOPED_TRACE(b);
    EXPECT_EQ(isDigit(c), ascii && b >= '0' && b <= '9');
    EXPECT_EQ(isAlpha(c), ascii && ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')));
    EXPECT_EQ(isAlnum(c), isAlpha(c) || isDigit(c));
    EXPECT_EQ(isHexDigit(c), isDigit(c) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'));
    EXPECT_EQ(toLower(c), b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c);
    if (isHexDigit(c)) {
      const int v = hexValue(c);
      ASSERT_TRUE(v >= 0 && v < 16);
      EXPECT_EQ(toLower(c), kHexLower[v]);
      EXPECT_EQ(c == kHexLower[v] || c == kHexUpper[v], true);
    } else {
      EXPECT_EQ(hexValue(c), -1);
    }
  }
}

TEST(Ascii, Texts) {
  EXPECT_TRUE(allDigits("0123456789"));
  EXPECT_FALSE(allDigits(""));
  EXPECT_FALSE(allDigits("12a"));
  EXPECT_FALSE(allDigits("-1"));
  EXPECT_EQ(toLower("GZip, Deflate; Q=0.5 \xc3\x89"), "gzip, deflate; q=0.5 \xc3\x89");
  EXPECT_TRUE(equalsIgnoreCase("LocalHost:8787", "localhost:8787"));
  EXPECT_FALSE(equalsIgnoreCase("localhost", "localhost:"));
  EXPECT_FALSE(equalsIgnoreCase("\xc3\x89", "\xc3\xa9"));  // no case folding beyond ASCII
}

}  // namespace
}  // namespace tervano::ascii
