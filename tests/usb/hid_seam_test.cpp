#include "trelbus/usb/hid_seam.h"

#include <gtest/gtest.h>

#include "trelbus/usb/hidapi_backend.h"

namespace tervano::usb {
namespace {

TEST(HidDeviceInfo, StringListsEveryFieldInDecimal) {
  HidDeviceInfo i{"1-2:1.0", 0x0483, 0xA364, 0x0200, "00A1", "STMicro", "Qn9", 0xFF00, 1, 2};
  EXPECT_EQ(i.String(), "{1-2:1.0 1155 41828 512 00A1 STMicro Qn9 65280 1 2}");
}

TEST(WideToUtf8, ConvertsUtf32) {
  struct Case {
    const wchar_t* in;
    std::string out;
  };
  const Case cases[] = {
      {L"Qn9", "Qn9"},
      {L"", ""},
      {nullptr, ""},
      {L"\u00b5V \u2103", "\xc2\xb5V \xe2\x84\x83"},
      {L"\U0001F50C", "\xf0\x9f\x94\x8c"},
      {L"a\xD800z", "a\xef\xbf\xbdz"},  // a lone surrogate is no character
      {L"\x110000", "\xef\xbf\xbd"},    // beyond Unicode
  };
  for (const Case& c : cases) EXPECT_EQ(wideToUtf8(c.in), c.out);
}

TEST(HidapiBackend, OpeningAnAbsentPathFailsWithItsName) {
  HidapiBackend hidapi;
  EXPECT_EQ(hidapi.open("9-9.9.9:1.0"), nullptr);
  EXPECT_NE(hidapi.error(nullptr).find("9-9.9.9:1.0"), std::string::npos) << hidapi.error(nullptr);
}

}  // namespace
}  // namespace tervano::usb
