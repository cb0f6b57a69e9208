#include "base/base64.h"

#include <gtest/gtest.h>

namespace tervano {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Base64, Table) {
  const std::pair<Bytes, std::string> cases[] = {
      {{}, ""},
      {{0x41}, "QQ=="},
      {{0x41, 0x42}, "QUI="},
      {{0x41, 0x42, 0x43}, "QUJD"},
      {{0xDE, 0xAD, 0xBE, 0xEF}, "3q2+7w=="},
      {{0xFF, 0xFF, 0xFF}, "////"},
      {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87}, "ABCDEFGH"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64Encode(bytes), text);
    EXPECT_EQ(base64Decode(text), bytes) << text;
  }
}

TEST(Base64, RefusesWhatIsNotPaddedBase64) {
  for (const char* bad : {"Q", "QQ", "QQ=", "Q===", "QQ==QQ==", "QU I", "QQ=A", "QU-_", "=QQQ"})
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

TEST(Base64, SkipsLineBreaks) {
  EXPECT_EQ(base64Decode("QU\r\nJD"), (Bytes{0x41, 0x42, 0x43}));
  EXPECT_EQ(base64Decode("QUJD\nQQ==\n"), (Bytes{0x41, 0x42, 0x43, 0x41}));
}

}  // namespace
}  // namespace tervano
