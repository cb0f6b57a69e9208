/*
 * Parses small JSON texts and checks the resulting tree, then turns number nodes into C++ numbers.
 * The two steps are separate: parse judges the syntax and keeps a number as its literal text,
 * while toUnsigned and toFloat32 apply the range and type later. A literal can therefore parse
 * well and still be refused by the conversion.
 */
#include "json/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tervano::json {
namespace {

TEST(Parse, Tree) {
  auto v = parse(" {\"a\": [1, -2.5e3, true, false, null], \"b\": {\"c\": \"x\"}, \"a\": 3}\n");
  ASSERT_TRUE(v.ok()) << v.error().msg;
  ASSERT_EQ(v->kind, Value::Kind::Object);
  ASSERT_EQ(v->members.size(), 3u);  // the repeated name is kept for the decoder to resolve
  const Value& a = v->members[0].second;
  ASSERT_EQ(a.kind, Value::Kind::Array);
  ASSERT_EQ(a.items.size(), 5u);
  EXPECT_EQ(a.items[0].text, "1");
  EXPECT_EQ(a.items[1].text, "-2.5e3");
  EXPECT_TRUE(a.items[2].boolean);
  EXPECT_EQ(a.items[3].kind, Value::Kind::Bool);
  EXPECT_FALSE(a.items[3].boolean);
  EXPECT_TRUE(a.items[4].isNull());
  EXPECT_EQ(v->members[1].second.members[0].second.text, "x");
  EXPECT_EQ(v->members[2].second.text, "3");
}

// Escapes are decoded to UTF-8, and a surrogate pair becomes one character. A lone surrogate or an
// invalid byte does not fail the parse; it becomes U+FFFD.
TEST(Parse, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83dx")", "\ufffdx"},  // lone high surrogate
      {R"("\ude00")", "\ufffd"},    // lone low surrogate
      {"\"a\xff\"", "a\ufffd"},     // invalid UTF-8 byte
      {"\"\u2028\"", "\u2028"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().msg;
    EXPECT_EQ(v->text, c.out) << c.in;
  }
}

// The input must be exactly one value by strict JSON rules, so text after it, trailing commas and
// raw control characters inside strings are refused.
TEST(Parse, SyntaxErrors) {
  const char* bad[] = {"",      "   ",       "{",        "{\"a\"}",     "{\"a\":1,}",
                       "[1,]",  "[1 2]",     "01",       "1.",          ".5",
                       "1e",    "-",         "+1",       "tru",         "nulls",
                       "\"abc", "\"a\x01\"", "\"\\x\"",  "\"\\u12g4\"", "{a:1}",
                       "[1] x", "NaN",       "Infinity", "'a'",         "{\"a\":1 \"b\":2}"};
  for (const char* b : bad) EXPECT_FALSE(parse(b).ok()) << b;
  EXPECT_EQ(parse("{").error().msg, "unexpected end of JSON input");
}

// Input nested this deeply could exhaust the stack of a recursive reader, so it must come back as
// an error. A depth of 100 has to keep working.
TEST(Parse, DeepNestingIsRefused) {
  std::string deep(100000, '[');
  EXPECT_FALSE(parse(deep).ok());
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse(ok).ok());
}

// The literal's form counts, not just its value: 2.0 and 1e2 are whole numbers within range, yet
// refused.
TEST(Numbers, Unsigned) {
  struct Case {
    const char* lit;
    uint64_t max;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0", 255, 0},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"-1", 255, std::nullopt},
      {"2.0", 255, std::nullopt},
      {"1e2", 255, std::nullopt},
      {"65535", 65535, 65535},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse(c.lit);
    ASSERT_TRUE(v.ok()) << c.lit;
    EXPECT_EQ(toUnsigned(*v, c.max), c.want) << c.lit;
  }
  // The node's text is 1 here too, but its kind is a string, so it is no number.
  EXPECT_EQ(toUnsigned(*parse("\"1\""), 255), std::nullopt);
}

// Too large a value gives nullopt, while one too small rounds to zero: 1e-50 reads as 0 here,
// unlike in the recorder's parseValue.
TEST(Numbers, Float32) {
  struct Case {
    const char* lit;
    std::optional<float> want;
  };
  const Case cases[] = {
      {"0", 0.0f},       {"21.5", 21.5f},        {"-1e-7", -1e-7f},        {"0.1", 0.1f},
      {"3e38", 3e38f},   {"1e39", std::nullopt}, {"-1e400", std::nullopt}, {"1e-50", 0.0f},
      {"1e-45", 1e-45f},
  };
  for (const auto& c : cases) {
    auto v = parse(c.lit);
    ASSERT_TRUE(v.ok()) << c.lit;
    EXPECT_EQ(toFloat32(*v), c.want) << c.lit;
  }
  EXPECT_EQ(toFloat32(*parse("null")), std::nullopt);
}

}  // namespace
}  // namespace tervano::json
