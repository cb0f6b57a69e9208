// The built-in tray icon and the ICO reader that hands its PNG to the desktop.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "desktop/systray.h"
#include "desktop/tray_icon/tray_icon.h"

namespace tervano::desktop {
namespace {

// Reads four bytes, most significant first, as PNG stores its numbers: 0, 0, 1, 0xF4 gives 500.
// The first byte is widened before its shift because a shift by 24 could reach the sign bit of an
// int. There is no bounds check, so at + 3 must lie inside b.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

TEST(TrayIcon, IsTheIconFileAsBuiltIn) {
  std::ifstream in(TERVANO_TRAY_ICON_FILE, std::ios::binary);
  // Stream buffer iterators take the bytes raw, where formatted reading would skip whitespace.
  const std::vector<std::uint8_t> onDisk{std::istreambuf_iterator<char>(in), {}};
  const auto icon = trayIconFile();
  ASSERT_EQ(icon.size(), 6910u);
  // With both ends given, std::equal compares lengths too, so a file that could not be opened, and
  // so read as empty, fails here.
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), onDisk.begin(), onDisk.end()));
}

TEST(TrayIcon, IsAnIcoWithOne32BitPngEntry) {
  const auto icon = trayIconFile();
  // ICONDIR: reserved, type 1 (icon), one entry.
  EXPECT_EQ(std::vector<std::uint8_t>(icon.begin(), icon.begin() + 6),
            (std::vector<std::uint8_t>{0, 0, 1, 0, 1, 0}));
  // ICONDIRENTRY: width and height 0, no palette, 1 plane, 32 bits, 6888 bytes at offset 22.
  EXPECT_EQ(std::vector<std::uint8_t>(icon.begin() + 6, icon.begin() + 22),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0, 32, 0, 0xE8, 0x1A, 0, 0, 22, 0, 0, 0}));

  const auto png = systray::pngInIco(icon);
  ASSERT_TRUE(png.ok()) << png.error().msg;
  // Equal pointers show that the result is a view into the icon's own bytes, not a copy. It starts
  // after the 6-byte directory and one 16-byte entry.
  EXPECT_EQ(png->data(), icon.data() + 22);
  EXPECT_EQ(png->size(), 6888u);
  // IHDR: 500 x 399, 8 bits per channel, colour type 6 (RGBA).
  EXPECT_EQ(be32(*png, 12), 0x49484452u);  // "IHDR"
  // The 8-byte signature, 4-byte length and 4-byte chunk type come first, which puts the width at
  // 16 and the height at 20.
  EXPECT_EQ(be32(*png, 16), 500u);
  EXPECT_EQ(be32(*png, 20), 399u);
  EXPECT_EQ((*png)[24], 8);
  EXPECT_EQ((*png)[25], 6);
}

TEST(PngInIco, TakesThePngOfTheFirstEntryAndRejectsTheRest) {
  const std::vector<std::uint8_t> pngBytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 'x', 'y'};
  // As long as pngBytes, so the bounds check passes and only the leading bytes can cause the
  // refusal.
  const std::vector<std::uint8_t> bmpBytes = {40, 0, 0, 0, 16, 0, 0, 0, 32, 0};
  // Size and offset are written as given, not derived from the image, so a case can make the entry
  // disagree with the file. With the 10-byte image the file is 32 bytes long: size 10 at offset 22
  // just fits, size 11 does not.
  auto ico = [](std::uint16_t type, std::uint16_t count, std::uint32_t size, std::uint32_t offset,
                const std::vector<std::uint8_t>& image) {
    std::vector<std::uint8_t> f = {0,  0, std::uint8_t(type), 0, std::uint8_t(count), 0, 16, 16, 0, 0, 1, 0,
                                   32, 0};
    // Least significant byte first, unlike the PNG numbers be32 reads. These 8 bytes complete the
    // 22-byte header.
    for (std::uint32_t v : {size, offset})
      for (int i = 0; i < 4; ++i) f.push_back(std::uint8_t(v >> (8 * i)));
    f.insert(f.end(), image.begin(), image.end());
    return f;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* error;  // nullptr: the PNG is found
  };
  const Case cases[] = {
      {"png entry", ico(1, 1, 10, 22, pngBytes), nullptr},
      {"shorter than a directory", {0, 0, 1, 0, 1, 0}, "icon file too short"},
      {"cursor file", ico(2, 1, 10, 22, pngBytes), "not an ICO file"},
      {"no entries", ico(1, 0, 10, 22, pngBytes), "ICO file without images"},
      {"image past the end", ico(1, 1, 11, 22, pngBytes), "ICO image runs past the end of the file"},
      {"offset past the end", ico(1, 1, 10, 0xFFFFFFF0u, pngBytes),
       "ICO image runs past the end of the file"},
      {"bitmap image", ico(1, 1, 10, 22, bmpBytes), "the ICO image is not a PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = systray::pngInIco(c.file);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().msg;
      // The view must point into this case's own vector, just past the header.
      EXPECT_EQ(got->data(), c.file.data() + 22);
      EXPECT_EQ(got->size(), 10u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().msg, c.error);
    }
  }
}

}  // namespace
}  // namespace tervano::desktop
