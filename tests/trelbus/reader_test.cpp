#include "trelbus/reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "trelbus/packet.h"

namespace tervano::trelbus {
namespace {

using namespace std::string_literals;

TEST(ReaderTest, ByteReads) {
  const Bytes data{0x7F, 0x80};
  Reader r(data);
  EXPECT_EQ(*r.ReadByte(), 0x7F);
  EXPECT_EQ(*r.ReadUint8(), 0x80);
  auto end = r.ReadUint8();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().msg, "EOF");
  EXPECT_TRUE(isEof(end.error()));
  EXPECT_EQ(r.Pos(), 2u);
}

// Fixed-width reads take what is left: missing high-order bytes read as zero, and only a read
// that finds nothing at all fails.
struct WidthCase {
  const char* name;
  Bytes data;
  size_t skip;
  int width;  // 2, 4, or 0 for the float read
  bool ok;
  uint32_t value;
  size_t posAfter;
};

// The read of the given width (0: the float read) as raw bits, so that one table covers all three.
Result<uint32_t> readWidth(Reader& r, int width) {
  if (width == 4) return r.ReadUint32();
  if (width == 2) {
    auto x = r.ReadUint16();
    if (!x) return x.error();
    return uint32_t{*x};
  }
  auto x = r.ReadFloat32();
  if (!x) return x.error();
  return std::bit_cast<uint32_t>(*x);
}

TEST(ReaderTest, FixedWidthShortTail) {
  const WidthCase cases[] = {
      {"u16 whole", {0x34, 0x12}, 0, 2, true, 0x1234, 2},
      {"u16 one byte left", {0xAA, 0x34}, 1, 2, true, 0x34, 2},
      {"u16 at end", {0xAA}, 1, 2, false, 0, 1},
      {"u16 past end", {0xAA}, 5, 2, false, 0, 5},
      {"u32 whole, extra ignored", {0x01, 0x02, 0x03, 0x04, 0x05}, 0, 4, true, 0x04030201, 4},
      {"u32 three bytes", {0x01, 0x02, 0x03}, 0, 4, true, 0x030201, 3},
      {"u32 one byte", {0xFF}, 0, 4, true, 0xFF, 1},
      {"u32 empty", {}, 0, 4, false, 0, 0},
      {"f32 whole", {0x00, 0x00, 0x80, 0x3F}, 0, 0, true, 0x3F800000, 4},
      {"f32 two bytes", {0x00, 0x00, 0x80, 0x3F}, 2, 0, true, 0x3F80, 4},
      {"f32 empty", {}, 0, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    Reader r(c.data);
    r.Seek(c.skip);
    auto v = readWidth(r, c.width);
    ASSERT_EQ(v.ok(), c.ok) << c.name;
    if (v) {
      EXPECT_EQ(*v, c.value) << c.name;
    } else {
      EXPECT_EQ(v.error().msg, "EOF") << c.name;
    }
    EXPECT_EQ(r.Pos(), c.posAfter) << c.name;
  }
}

TEST(ReaderTest, Float32Value) {
  const Bytes data{0x00, 0x00, 0x20, 0xC1, 0xDB, 0x0F, 0x49, 0x40};
  Reader r(data);
  EXPECT_EQ(*r.ReadFloat32(), -10.0f);
  EXPECT_EQ(*r.ReadFloat32(), 3.14159274f);
}

struct PStringCase {
  const char* name;
  Bytes data;
  bool ok;
  std::string text;
  size_t posAfter;
};

TEST(ReaderTest, PString) {
  const PStringCase cases[] = {
      {"whole", {3, 'a', 'b', 'c', 'x'}, true, "abc", 4},
      {"empty text with a byte after it", {0, 'x'}, true, "", 1},
      {"empty text as last byte", {0}, false, "", 1},
      {"no length byte", {}, false, "", 0},
      {"length without text", {5}, false, "", 1},
      {"cut short: padded with zero bytes", {10, 'a', 'b', 'c', 'd'}, true, "abcd\0\0\0\0\0\0"s, 5},
  };
  for (const auto& c : cases) {
    Reader r(c.data);
    auto s = r.ReadPString();
    EXPECT_EQ(s.ok(), c.ok) << c.name;
    if (s) {
      EXPECT_EQ(*s, c.text) << c.name;
    } else {
      EXPECT_EQ(s.error().msg, "EOF") << c.name;
    }
    EXPECT_EQ(r.Pos(), c.posAfter) << c.name;
  }
}

// Records which handler saw which value, as the value's first byte and the position it started at.
struct Seen {
  uint8_t key;
  size_t pos;
  int firstByte;  // -1 when the value was empty
};

std::vector<Seen> walk(const Bytes& dict, std::initializer_list<uint8_t> keys, size_t start = 0) {
  std::vector<Seen> seen;
  DictHandlers h;
  for (uint8_t k : keys)
    h[k] = [&seen, k](Reader& r) {
      const size_t pos = r.Pos();
      auto b = r.ReadByte();
      // Handlers may read past their value; the walk must still go on at the next entry.
      (void)r.ReadUint32();
      seen.push_back({k, pos, b ? int(*b) : -1});
    };
  Reader r(dict);
  r.Seek(start);
  r.CompactDictParser(h);
  return seen;
}

struct DictCase {
  const char* name;
  Bytes dict;
  std::vector<Seen> want;
};

bool operator==(const Seen& a, const Seen& b) {
  return a.key == b.key && a.pos == b.pos && a.firstByte == b.firstByte;
}
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{key " << int(s.key) << " pos " << s.pos << " first " << s.firstByte << "}";
}

TEST(ReaderTest, CompactDictWalk) {
  const DictCase cases[] = {
      {"class 0: one value byte", {0x08, 0x11, 0x10, 0x22}, {{1, 1, 0x11}, {2, 3, 0x22}}},
      {"class 2 skipped by length", {0x2A, 1, 2, 3, 4, 0x08, 0x33}, {{1, 6, 0x33}}},
      {"class 6: twelve value bytes",
       {0x0E, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x44},
       {{1, 1, 9}, {2, 14, 0x44}}},
      {"class 7 with extended length", {0x0F, 0x02, 0xAB, 0xCD, 0x10, 0x55}, {{1, 2, 0xAB}, {2, 5, 0x55}}},
      {"class 7 with N = 0", {0x0F, 0x00, 0x10, 0x66}, {{1, 2, 0x10}, {2, 3, 0x66}}},
      {"key 31 has no handler here", {0xF8, 0x00, 0x08, 0x77}, {{1, 3, 0x77}}},
      {"tag as last byte: handler sees an empty value", {0x10, 0x88, 0x08}, {{2, 1, 0x88}, {1, 3, -1}}},
      {"entry longer than the data ends the walk", {0x0C, 0x01, 0x02}, {{1, 1, 0x01}}},
      {"extended length byte missing", {0x08, 0x01, 0x0F}, {{1, 1, 0x01}}},
      {"empty dictionary", {}, {}},
      // N = 253 is the largest entry length a byte can hold (255).
      {"N = 253 skips 253 value bytes",
       [] {
         Bytes d{0x17, 253};
         d.resize(255, 0xEE);
         d.insert(d.end(), {0x08, 0x99});
         return d;
       }(),
       {{2, 2, 0xEE}, {1, 256, 0x99}}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.dict, {1, 2}), c.want) << c.name;
}

// An extended length of 254 or 255 does not fit the one-byte entry length: the walk ends there
// instead of circling on the same entry or landing inside it.
TEST(ReaderTest, CompactDictOversizedExtendedLengthEndsWalk) {
  for (uint8_t n : {254, 255}) {
    Bytes d{0x08, 0x01, 0x0F, n};
    d.resize(4 + n, 0x08);  // a value full of would-be tags for key 1
    d.insert(d.end(), {0x08, 0x02});
    EXPECT_EQ(walk(d, {1}), (std::vector<Seen>{{1, 1, 0x01}})) << int(n);
  }
}

TEST(ReaderTest, CompactDictStartsAtCurrentPosition) {
  const Bytes d{0xFF, 0xFF, 0x08, 0x42};
  EXPECT_EQ(walk(d, {1}, 2), (std::vector<Seen>{{1, 3, 0x42}}));
}

}  // namespace
}  // namespace tervano::trelbus
