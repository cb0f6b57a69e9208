/*
 * Checks the exact bytes of the JSON that Writer produces. Calls are chained to build a document,
 * and encode wraps this: it runs a callback on a writer and gives the text, or nothing once any
 * part has failed. Numbers and strings go through float32Text and escape, which are also tested
 * alone. sortedKeys gives the order in which numeric map keys are to be written.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>

#include "support/time_zone.h"

namespace tervano::json {
namespace {

struct FloatCase {
  float v;
  const char* text;
};

// The fewest digits that read back as the same float are written, plainly from 1e-6 up to below
// 1e21 and with an exponent outside that. Zeros fill the places the digits do not reach: 123456789
// is stored as 123456792, its shortest digits are 12345679, and the text is 123456790.
TEST(Float32Text, ShortestRoundTripLayout) {
  const FloatCase cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {21.0f, "21"},
      {21.5f, "21.5"},
      {-21.456f, "-21.456"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {3.1415927f, "3.1415927"},
      {16777216.0f, "16777216"},
      {16777217.0f, "16777216"},  // not representable: the float is 16777216
      {123456789.0f, "123456790"},
      {1e-5f, "0.00001"},
      {1e-6f, "0.000001"},  // the lowest magnitude still written plainly
      {1e-7f, "1e-7"},
      {-1e-7f, "-1e-7"},
      {1.5e-10f, "1.5e-10"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.1754944e-38f, "1.1754944e-38"},                    // smallest normal
      {std::numeric_limits<float>::denorm_min(), "1e-45"},  // smallest denormal
      {1.3e-44f, "1.3e-44"},  // 9 times the smallest: 1.2e-44 would also read back, 1.3 is nearer
  };
  for (const auto& c : cases) EXPECT_EQ(float32Text(c.v), c.text) << "value " << double(c.v);
}

// The step of 74565 gives about 28700 positive floats, from the smallest denormal to near the
// largest finite value. The loop ends before 0x7F800000, the bit pattern of infinity.
TEST(Float32Text, ReadsBackAsTheSameFloat) {
  // A spread of bit patterns over the whole finite range.
  for (uint32_t bits = 1; bits < 0x7F800000u; bits += 0x0012345u) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    const std::string t = float32Text(v);
    EXPECT_EQ(std::strtof(t.c_str(), nullptr), v) << t;
  }
}

// JSON has no form for NaN or infinity. The failure sticks: closing the object afterwards does not
// clear it, and take gives no partial text.
TEST(Writer, NonFiniteFailsTheWholeDocument) {
  for (float bad :
       {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    Writer w;
    w.beginObject().key("a").number(uint64_t{1}).key("b").float32(bad).endObject();
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.take(), std::nullopt);
  }
  EXPECT_EQ(float32Text(std::nanf("")), "");
}

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(Escape, Table) {
  const EscapeCase cases[] = {
      {"plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), "\\u0000\\u0001\\u0008\\u000c\\u001f"},
      {"\x7f", "\x7f"},
      {"T<&>C", "T\\u003c\\u0026\\u003eC"},
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"\u00e9\u20ac\U0001F600", "\u00e9\u20ac\U0001F600"},  // valid UTF-8 passes unchanged
      {"\ufffd", "\ufffd"},
      {"a\xffz", "a\\ufffdz"},
      {"\xc3", "\\ufffd"},                                   // cut-off sequence
      {"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong form: each byte
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // encoded surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xe2\x82", "\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.in;
}

// Trailing zeros of the fraction are dropped: 500 ms is written as .5, not .500.
TEST(Writer, TimeIsAQuotedRfc3339String) {
  testing::ScopedTimeZone zone("UTC0");
  const WallTime t{std::chrono::seconds(1632237861) + std::chrono::milliseconds(500)};
  auto doc = encode([&](Writer& w) { w.beginArray().time(t).endArray(); });
  EXPECT_EQ(doc, "[\"2021-09-21T15:24:21.5Z\"]");
}

TEST(Writer, CompactDocument) {
  auto doc = encode([](Writer& w) {
    w.beginObject();
    w.key("type").string("rt-data");
    w.key("data").beginObject();
    w.key("serial").number(uint32_t{7});
    w.key("neg").number(int64_t{-3});
    w.key("list").beginArray().number(uint8_t{1}).boolean(true).null().float32(0.5f).endArray();
    w.key("empty").beginObject().endObject();
    w.key("none").beginArray().endArray();
    w.endObject();
    w.endObject();
  });
  EXPECT_EQ(doc,
            "{\"type\":\"rt-data\",\"data\":{\"serial\":7,\"neg\":-3,\"list\":[1,true,null,0.5],"
            "\"empty\":{},\"none\":[]}}");
}

// With an indent, each item gets its own line, but empty objects and arrays stay closed on one.
// The commas and braces inside a string must not cause breaks.
TEST(Writer, IndentedDocument) {
  auto doc = encode(
      [](Writer& w) {
        w.beginObject();
        w.key("Serial").number(uint32_t{1});
        w.key("Dict").beginObject().endObject();
        w.key("L").beginArray().number(uint8_t{1}).string("a,b:{c}").endArray();
        w.key("E").beginArray().endArray();
        w.endObject();
      },
      2);
  EXPECT_EQ(doc,
            "{\n"
            "  \"Serial\": 1,\n"
            "  \"Dict\": {},\n"
            "  \"L\": [\n"
            "    1,\n"
            "    \"a,b:{c}\"\n"
            "  ],\n"
            "  \"E\": []\n"
            "}");
}

// Raw text is rewritten, not copied: blanks between tokens go, blanks inside strings stay, and
// strings get the same escapes as those from string(). With an indent, it is laid out at the depth
// where it is inserted.
TEST(Writer, RawIsCompactedAndEscaped) {
  auto doc = encode([](Writer& w) {
    w.beginObject().key("a").raw(" { \"x\" : [ 1 , \"a b<\" ] ,\n\t\"y\":\"\u2028\" } ").endObject();
  });
  EXPECT_EQ(doc, "{\"a\":{\"x\":[1,\"a b\\u003c\"],\"y\":\"\\u2028\"}}");

  auto indented = encode([](Writer& w) { w.beginObject().key("a").raw("{\"x\":{}}").endObject(); }, 2);
  EXPECT_EQ(indented, "{\n  \"a\": {\n    \"x\": {}\n  }\n}");

  // A raw text may carry invalid UTF-8 inside a string; the document must still be valid UTF-8.
  auto invalid = encode([](Writer& w) { w.beginArray().raw("\"\xDBk\xC3\xA9\"").endArray(); });
  // The byte DB announces a two-byte character, but k cannot continue it. Only DB is replaced; k
  // and the valid pair after it are kept.
  EXPECT_EQ(invalid, "[\"\\ufffdk\xC3\xA9\"]");
}

// Raw text must be exactly one complete value, otherwise the whole document is dropped.
TEST(Writer, RawThatIsNotJsonFails) {
  for (const char* bad : {"", "{", "{\"a\":1,}", "[1] [2]", "nul"}) {
    Writer w;
    w.beginArray().raw(bad).endArray();
    EXPECT_EQ(w.take(), std::nullopt) << bad;
  }
}

TEST(Writer, KeysAreEscaped) {
  EXPECT_EQ(encode([](Writer& w) { w.beginObject().key("a&b").number(uint64_t{1}).endObject(); }),
            "{\"a\\u0026b\":1}");
}

// Keys are ordered by their decimal texts, so 10 comes before 2 and 1000 before 5. The map itself
// iterates by number, so its own order would not do.
TEST(SortedKeys, NumbersSortAsTexts) {
  std::map<uint8_t, int> channels;
  for (int i = 1; i <= 12; ++i) channels[static_cast<uint8_t>(i)] = i;
  const std::vector<uint8_t> want = {1, 10, 11, 12, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(sortedKeys(channels), want);

  std::map<uint32_t, int> serials = {{100, 0}, {99, 0}, {1000, 0}, {5, 0}};
  const std::vector<uint32_t> wantSerials = {100, 1000, 5, 99};
  EXPECT_EQ(sortedKeys(serials), wantSerials);
}

}  // namespace
}  // namespace tervano::json
