// Reading back the recorder's text: what it writes comes back exactly, anything else is refused.
#include "history/recording_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/time_text.h"
#include "exports/recorder/csv_text.h"
#include "history/bucket_grid.h"
#include "support/time_zone.h"

namespace tervano::history {
namespace {

// A serial must fit 32 bits, so 4294967295 is taken and 4294967296 refused. A name without a
// number means the day's first file (n is 1). Spelling that as _1, padding with zeros or going
// past 999 is refused, so a serial, date and number have one accepted spelling. The date must
// exist too: 2024-02-29 passes, 2025-02-29 does not.
TEST(RecordingText, FileNamesOfTheRecorderOnly) {
  const struct {
    const char* name;
    std::optional<FileName> parsed;
  } cases[] = {
      {"4711_2026-12-16.csv", FileName{4711, "2026-12-16", 1}},
      {"4711_2026-12-16_2.csv", FileName{4711, "2026-12-16", 2}},
      {"0_2024-02-29_999.csv", FileName{0, "2024-02-29", 999}},
      {"4294967295_2026-01-01.csv", FileName{4294967295u, "2026-01-01", 1}},
      {"4294967296_2026-01-01.csv", std::nullopt},
      {"04711_2026-12-16.csv", std::nullopt},
      {"4711_2026-12-16_1.csv", std::nullopt},
      {"4711_2026-12-16_02.csv", std::nullopt},
      {"4711_2026-12-16_1000.csv", std::nullopt},
      {"4711_2025-02-29.csv", std::nullopt},
      {"4711_2026-13-01.csv", std::nullopt},
      {"4711_2026-12-16.CSV", std::nullopt},
      {"4711_2026-12-16.csv.bak", std::nullopt},
      {"4711_2026-12-16 (copy).csv", std::nullopt},
      {"notes.csv", std::nullopt},
      {".tervano-modules.json", std::nullopt},
      {"_2026-12-16.csv", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseFileName(c.name);
    // This has to stop the case on a mismatch, because the lines below dereference both optionals
    // once one of them is known to hold a value.
    ASSERT_EQ(got.has_value(), c.parsed.has_value());
    if (got) {
      EXPECT_EQ(got->serial, c.parsed->serial);
      EXPECT_EQ(got->date, c.parsed->date);
      EXPECT_EQ(got->n, c.parsed->n);
    }
  }
}

// The offset is subtracted from the written clock time: 09:15:02.123+01:00 and 00:00:02.123+15:45
// on the next day both give 08:15:02.123Z. Times before 1970 count down from zero, so the last
// millisecond of 1969 is -1. The form is strict: a T, three decimals, and Z or an offset with a
// colon. Clock fields out of range are refused, not carried over.
TEST(RecordingText, TimesWithTheirOffsetAreAbsolute) {
  // 2026-12-16T08:15:02.123Z
  constexpr Millis t = 1797408902123;
  const struct {
    const char* text;
    std::optional<Millis> ms;
  } cases[] = {
      {"2026-12-16T09:15:02.123+01:00", t},
      {"2026-12-16T08:15:02.123Z", t},
      {"2026-12-16T08:15:02.123+00:00", t},
      {"2026-12-16T03:45:02.123-04:30", t},
      {"2026-12-17T00:00:02.123+15:45", t},
      {"1969-12-31T23:59:59.999Z", -1},
      {"1970-01-01T00:00:00.000Z", 0},
      {"2024-02-29T12:00:00.000Z", 1709208000000},
      {"2025-02-29T12:00:00.000Z", std::nullopt},
      {"2026-12-16T24:00:00.000Z", std::nullopt},
      {"2026-12-16T09:60:00.000Z", std::nullopt},
      {"2026-12-16T09:15:60.000Z", std::nullopt},
      {"2026-12-16T09:15:02.12Z", std::nullopt},
      {"2026-12-16T09:15:02.1234Z", std::nullopt},
      {"2026-12-16T09:15:02Z", std::nullopt},
      {"2026-12-16 09:15:02.123Z", std::nullopt},
      {"2026-12-16T09:15:02.123", std::nullopt},
      {"2026-12-16T09:15:02.123+0100", std::nullopt},
      {"2026-12-16T09:15:02.123+01:60", std::nullopt},
      {"2026-12-16T09:15:02.1x3Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTime(c.text), c.ms);
  }
  // Midnight UTC is 20803 days of 86400000 ms after the epoch, which is 29702123 ms (08:15:02.123)
  // before t above.
  EXPECT_EQ(dateStartUtc("2026-12-16"), Millis{1797379200000});
  EXPECT_EQ(dateStartUtc("2026-12-32"), std::nullopt);
}

// The zones cover offsets with half and quarter hours, a negative one and one far ahead of UTC.
// Steps of 7 hours and 13 ms move both the hour and the milliseconds on, so the samples do not
// settle on round times. In the hour that an autumn change repeats, the offset alone tells two
// equal clock times apart.
TEST(RecordingText, TimesAsTheRecorderWritesThemInEveryZone) {
  for (const char* zone :
       {"Europe/Berlin", "America/St_Johns", "Asia/Kathmandu", "Pacific/Kiritimati", "UTC"}) {
    testing::ScopedTimeZone tz(zone);
    SCOPED_TRACE(zone);
    // Across the autumn change of Europe/Berlin and a few months more.
    for (Millis t = 1792800000123; t < 1792800000123 + 200LL * 86'400'000; t += 3'600'000 * 7 + 13) {
      const std::string text = rfc3339Millis(WallTime(std::chrono::milliseconds(t)));
      EXPECT_EQ(parseTime(text), t) << text;
    }
  }
}

// The short decimal text must carry a float without loss. Chosen edge values come first, then
// random bit patterns, then numbers from -1000.000 to 1000.000 in steps of a thousandth. The fixed
// seed repeats the same values on each run, so a failure can be reproduced.
TEST(RecordingText, EveryValueTextReadsBackAsTheFloatWritten) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<std::uint32_t> bits;
  std::vector<float> values = {0.0f,
                               -0.0f,
                               21.5f,
                               0.1f,
                               1e-7f,
                               std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::denorm_min(),
                               16777216.0f,
                               16777217.0f,
                               1.0f / 3.0f,
                               -21.456f};
  // Any bit pattern: the fast path and the exact conversion must agree on all of them.
  for (int i = 0; i < 200000; ++i) {
    const float f = std::bit_cast<float>(bits(rng));
    // Bit patterns that mean NaN or infinity are left out, since such texts read back as NaN and
    // could not match bit for bit. The next test covers them.
    if (std::isfinite(f)) values.push_back(f);
  }
  // And the kind of values modules send: few digits.
  for (int i = 0; i < 200000; ++i)
    values.push_back(static_cast<float>(static_cast<int>(bits(rng) % 2000001) - 1000000) / 1000.0f);
  for (const float v : values) {
    const std::string text = recorder::valueText(v);
    const auto back = parseValue(text);
    ASSERT_TRUE(back) << text;
    // Bits are compared because == would take -0 for 0 and miss a lost sign. ASSERT stops at the
    // first bad value; EXPECT could print hundreds of thousands of failures.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(v)) << text;
  }
}

// parseValue has three outcomes: a number, NaN for a field that holds no number, and nullopt for a
// text that is refused. Infinities come back as NaN too, so neither the infinity nor its sign
// survives reading.
TEST(RecordingText, ValuesWithoutANumberAndTextsThatAreNoValue) {
  for (const char* none : {"", "NaN", "inf", "-inf"}) {
    const auto v = parseValue(none);
    ASSERT_TRUE(v) << none;
    EXPECT_TRUE(std::isnan(*v)) << none;
  }
  // The words are matched by case, so NaN is taken and nan refused. Numbers need digits on both
  // sides of the point and after the e, with no plus in front and no blanks around. A number
  // outside the float range is refused, whether too large (1e39) or so small that it would become
  // zero (1e-50).
  for (const char* bad : {"abc", "nan", "Infinity", "+1", "1.", ".5", "1e", "1e+", "--1", "1,5", "0x10", " 1",
                          "1 ", "1e39", "-1e39", "1e-50", "2.5.1", "1f"}) {
    EXPECT_FALSE(parseValue(bad)) << bad;
  }
  // Texts the recorder would not write but that are exact numbers still read exactly.
  EXPECT_EQ(parseValue("21.50"), 21.5f);
  EXPECT_EQ(parseValue("1E3"), 1000.0f);
  EXPECT_EQ(parseValue("0.30000000000000000000001"), 0.3f);
  // These thirty digits do not fit a 64-bit integer, nor do the decimals of the line above. Such
  // texts must still round to the nearest float instead of overflowing or being refused.
  EXPECT_EQ(parseValue("123456789012345678901234567890"), 1.2345679e29f);
}

TEST(RecordingText, HeadersOfTheRecorderAndNoOther) {
  const auto header = [](const std::vector<recorder::Column>& columns) {
    std::string line = recorder::headerLine(columns);
    // The last two characters are the line break, which parseHeader is not given here.
    return line.substr(0, line.size() - 2);
  };
  // Each column is awkward in its own way: a comma and quotes need CSV quoting, and a leading =, -
  // or ' is what a spreadsheet may treat specially. In "A [x" the name itself holds a bracket, so
  // the first one in the field cannot be taken as the start of the unit. Whatever the writer does
  // to these, the reader must give back the original name and unit.
  const std::vector<recorder::Column> columns = {
      {"Temperature", "°C"}, {"Flow, in", "l/min"}, {"say \"hi\"", ""}, {"=SUM(A1)", "V"},
      {"-12V rail", "V"},    {"A [x", "V"},         {"", ""},           {"'=x", ""}};
  const auto parsed = parseHeader(header(columns));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    EXPECT_EQ((*parsed)[i].name, columns[i].name) << i;
    EXPECT_EQ((*parsed)[i].unit, columns[i].unit) << i;
  }
  // A header without channels is valid and gives an empty list, which callers must tell apart from
  // the nullopt of a refused header.
  EXPECT_EQ(parseHeader("time,counter"), std::vector<HeaderChannel>{});
  EXPECT_EQ(parseHeader("time,counter,T [°C]\r"), (std::vector<HeaderChannel>{{"T", "°C"}}));
  // A quoted line break of an older recording stays in the name.
  EXPECT_EQ(parseHeader("time,counter,\"two\r\nlines [V]\""),
            (std::vector<HeaderChannel>{{"two\r\nlines", "V"}}));
  // The first two fields must match exactly, including case, and each further field needs its unit
  // in brackets. Broken quoting is refused as well: a quote left open, text after the closing
  // quote, or a quote inside an unquoted field.
  for (const char* other :
       {"", "time", "Time,counter,T [V]", "time,counter,T", "time,counter,T [V],", "time,counter,\"T [V]",
        "time,counter,\"T [V]\"x", "time,counter,T\" [V]", "time;counter;T [V]", "a,b,c"}) {
    EXPECT_FALSE(parseHeader(other)) << other;
  }
}

// A row is a time, a counter from 0 to 15 without leading zeros, and one field per channel. Too
// few or too many fields give Shape, and a field that is no value gives Value. An empty field
// still counts as a field, so ",," fits two channels while a missing comma does not. The carriage
// return at the end is optional.
TEST(RecordingText, RowsTakenAndRowsRefused) {
  const std::string date = "2026-12-16";
  const std::string t = "2026-12-16T09:15:02.123+01:00";
  const Millis ms = 1797408902123;
  const struct {
    std::string line;
    RowFault fault;
    std::vector<float> values;  // with RowFault::None; NaN compared as NaN
  } cases[] = {
      {t + ",3,21.5,45.25\r", RowFault::None, {21.5f, 45.25f}},
      {t + ",15,21.5,45.25", RowFault::None, {21.5f, 45.25f}},
      {t + ",0,NaN,-inf", RowFault::None, {NAN, NAN}},
      {t + ",0,,", RowFault::None, {NAN, NAN}},  // a short reading
      {t + ",3,21.5", RowFault::Shape, {}},      // a column missing
      {t + ",3,21.5,45.25,1", RowFault::Shape, {}},
      {t + ",3,2", RowFault::Shape, {}},  // the head of a row
      {t + ",3", RowFault::Shape, {}},
      {t + ",16,21.5,45.25", RowFault::Shape, {}},
      {t + ",-1,21.5,45.25", RowFault::Shape, {}},
      {t + ",03,21.5,45.25", RowFault::Shape, {}},
      {t + ",,21.5,45.25", RowFault::Shape, {}},
      {t + ",3,21.5,abc", RowFault::Value, {}},
      {t + ",3,21.5,4 5", RowFault::Value, {}},
      {"2026-12-16T09:15:0", RowFault::Time, {}},
      {"2026-12-17T09:15:02.123+01:00,3,21.5,45.25", RowFault::Time, {}},  // not the file's day
      {"", RowFault::Time, {}},
      {std::string(20000, '9'), RowFault::Shape, {}},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, so the row of 20000 digits does not flood the output.
    SCOPED_TRACE(c.line.substr(0, 80));
    // The size set here is how parseRow learns the number of channels, so it has to match the
    // file's header before the call.
    std::vector<float> values(2);
    Millis time = 0;
    ASSERT_EQ(parseRow(c.line, date, time, values), c.fault);
    // After a fault, time and values are not looked at; the test expects nothing of their
    // contents.
    if (c.fault != RowFault::None) continue;
    EXPECT_EQ(time, ms);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // NaN is unequal even to itself, so it needs its own check.
      if (std::isnan(c.values[i]))
        EXPECT_TRUE(std::isnan(values[i]));
      else
        EXPECT_EQ(values[i], c.values[i]);
    }
    // The reader of single values agrees with the whole row.
    for (std::size_t i = 0; i < values.size(); ++i) {
      float v = 0;
      Millis t2 = 0;
      // The 2 is the number of channels in the row and i the one wanted. No date is passed, so
      // this call cannot compare the row's day with the file's as parseRow does.
      ASSERT_EQ(parseRowValue(c.line, 2, i, t2, v), RowFault::None);
      EXPECT_EQ(t2, ms);
      // Comparing bits lets NaN fields take part in this check as well.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(values[i]));
    }
  }
}

// The rule for bucket i is start(i) <= t < start(i + 1), with start(0) equal to from and
// start(count) equal to to. The buckets therefore cover the range without a gap or an overlap, and
// to itself lies outside.
TEST(BucketGrid, EveryTimeFallsInTheBucketThatStartsAtOrBeforeIt) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 2000; ++round) {
    const Millis from = static_cast<Millis>(rng() % 4'000'000'000'000ULL) - 1'000'000'000'000;
    // Odd rounds use spans of 1 to 100 ms, often with far more buckets than milliseconds.
    // Neighbouring buckets then share a start, and the rule picks the last of them. Even rounds go
    // up to about 35 days.
    const Millis span = 1 + static_cast<Millis>(rng() % (round % 2 ? 100 : 3'000'000'000ULL));
    const BucketGrid g{from, from + span, 1 + static_cast<std::int64_t>(rng() % 20000)};
    ASSERT_EQ(g.start(0), g.from);
    ASSERT_EQ(g.start(g.count), g.to);
    for (int k = 0; k < 20; ++k) {
      const Millis t = from + static_cast<Millis>(rng() % static_cast<std::uint64_t>(span));
      const auto i = g.bucketOf(t);
      ASSERT_GE(i, 0);
      ASSERT_LT(i, g.count);
      ASSERT_LE(g.start(i), t);
      ASSERT_GT(g.start(i + 1), t);
    }
  }
  // The extremes of the route's range.
  const BucketGrid wide{std::numeric_limits<Millis>::min() + 1, std::numeric_limits<Millis>::max(), 20000};
  // The span here is 2^64 - 2, more than a signed 64-bit number holds, so plain Millis arithmetic
  // would overflow. The range is symmetric, which puts bucket 10000 of 20000 exactly at zero and
  // -1 in the bucket before it.
  EXPECT_EQ(wide.start(10000), 0);
  EXPECT_EQ(wide.bucketOf(0), 10000);
  EXPECT_EQ(wide.bucketOf(-1), 9999);
  EXPECT_EQ(wide.bucketOf(wide.to - 1), 19999);
}

}  // namespace
}  // namespace tervano::history
