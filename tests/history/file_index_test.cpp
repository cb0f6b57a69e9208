// The index of one recording file: damaged rows give no point, the rows taken come back exactly,
// a growing file is read on, a rewritten one is noticed, clock changes keep the order, and buckets
// made of minute summaries and edge rows equal buckets made of every row.
#include "history/file_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "base/time_text.h"
#include "exports/recorder/csv_text.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace tervano::history {
namespace {

// Two value columns follow time and counter, so a whole row has four fields. Channel 0 is the
// temperature and channel 1 the humidity.
const std::string kHeader = "time,counter,T [°C],RH [%]\r\n";
const std::string kDate = "2026-12-16";
// 2026-12-16T09:00:00+01:00
constexpr Millis kNine = 1797408000000;

// A row at `sec` seconds after 09:00 local (+01:00), as the recorder writes it.
std::string row(int sec, const std::string& values = "21.5,45.25", int counter = 3) {
  char t[64];
  // For 70 seconds this gives 09:01:10. sec has to stay below 15 hours, or the hour would reach
  // 24.
  std::snprintf(t, sizeof t, "2026-12-16T%02d:%02d:%02d.000+01:00", 9 + sec / 3600, sec / 60 % 60, sec % 60);
  return std::string(t) + "," + std::to_string(counter) + "," + values + "\r\n";
}

// A row as the index gives it back: its time in UTC milliseconds and the value of one channel.
struct Taken {
  Millis t;
  float v;
};

class FileIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  std::string path(const std::string& date = kDate) const { return tmp_.str() + "/4711_" + date + ".csv"; }

  // Opening for writing cuts the existing file to zero and fills it again. It stays the same file
  // on disk, unlike one that is renamed into place.
  void write(const std::string& content, const std::string& date = kDate) const {
    std::ofstream(path(date), std::ios::binary) << content;
  }
  void append(const std::string& content, const std::string& date = kDate) const {
    std::ofstream(path(date), std::ios::binary | std::ios::app) << content;
  }

  // A failed expectation does not end the test, so the pointer may be null; callers check it with
  // ASSERT_TRUE before use.
  std::unique_ptr<FileIndex> open(const std::string& date = kDate) const {
    auto o = FileIndex::Open(path(date), FileName{4711, date, 1});
    EXPECT_EQ(o.outcome, FileIndex::Opened::Outcome::Ok) << o.why;
    return std::move(o.index);
  }

  // The default limits are half of the type's range, so that adding an offset to them or
  // subtracting one does not overflow.
  std::vector<Taken> rows(const FileIndex& index, std::size_t channel = 0,
                          Millis a = std::numeric_limits<Millis>::min() / 2,
                          Millis b = std::numeric_limits<Millis>::max() / 2,
                          const std::string& date = kDate) const {
    std::vector<Taken> out;
    // The values come from the file through this descriptor, so the rows returned reflect its
    // content at the time of the call.
    const int fd = ::open(path(date).c_str(), O_RDONLY);
    index.ReadRows(fd, channel, a, b, [&](Millis t, float v) {
      out.push_back({t, v});
      return true;
    });
    ::close(fd);
    return out;
  }

  testing::TempDir tmp_{"tervano-fileindex"};
};

TEST_F(FileIndexTest, DamagedRowsGiveNoPointAndAreCounted) {
  // A row must be later than the last one taken. With the clock set back, 10, 20, 5, 15, 25 loses
  // both 5 and 15, since 15 is still before 20, and goes on at 25. A bad number drops the whole
  // row, while NaN, inf or an empty value leave it counted as a row. An unfinished last line is
  // neither taken nor counted as skipped.
  const struct {
    const char* name;
    std::string rows;
    std::vector<int> taken;  // seconds after 09:00 of the rows taken, in order
    FileIndex::Skipped skipped;
  } cases[] = {
      {"whole rows", row(0) + row(1) + row(2), {0, 1, 2}, {}},
      {"the head of a row, ended by an older recorder",
       row(0) + "2026-12-16T09:00:01.413+01:00,3,2\r\n" + row(2),
       {0, 2},
       {.shape = 1}},
      {"a column too many", row(0) + row(1, "21.5,45.25,1") + row(2), {0, 2}, {.shape = 1}},
      {"a column missing", row(0) + row(1, "21.5") + row(2), {0, 2}, {.shape = 1}},
      {"a value that is no number", row(0) + row(1, "21.5,4x5") + row(2, "abc,1"), {0}, {.value = 2}},
      {"no valid value is a row all the same",
       row(0, "NaN,inf") + row(1, ",") + row(2, "-inf,1"),
       {0, 1, 2},
       {}},
      {"a bad counter", row(0) + row(1, "21.5,45.25", 16) + row(2), {0, 2}, {.shape = 1}},
      {"the clock set back", row(10) + row(20) + row(5) + row(15) + row(25), {10, 20, 25}, {.backwards = 2}},
      {"the same time twice", row(10) + row(10) + row(11), {10, 11}, {.backwards = 1}},
      {"a row of another day",
       row(0) + "2026-12-17T09:00:01.000+01:00,3,1,2\r\n" + "2026-12-15T09:00:01.000+01:00,3,1,2\r\n" +
           row(2),
       {0, 2},
       {.time = 2}},
      {"lines that are no rows",
       row(0) + "\r\n" + "garbage\r\n" + "\r\n" + row(1) + std::string("\0\0\0\r\n", 5),
       {0, 1},
       {.time = 4}},
      {"a line of 100 kB", row(0) + std::string(100000, '7') + "\r\n" + row(1), {0, 1}, {.shape = 1}},
      {"lines ended by LF alone", "2026-12-16T09:00:00.000+01:00,3,21.5,45.25\n" + row(1), {0, 1}, {}},
      {"a last line without its line end waits",
       row(0) + row(1) + "2026-12-16T09:00:02.000+01:00,3,21.5,4",
       {0, 1},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(kHeader + c.rows);
    const auto index = open();
    ASSERT_TRUE(index);
    const auto& s = index->SkippedRows();
    EXPECT_EQ(s.shape, c.skipped.shape);
    EXPECT_EQ(s.time, c.skipped.time);
    EXPECT_EQ(s.value, c.skipped.value);
    EXPECT_EQ(s.backwards, c.skipped.backwards);
    const auto got = rows(*index);
    ASSERT_EQ(got.size(), c.taken.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].t, kNine + c.taken[i] * 1000) << i;
    // front() and back() need each case to have at least one row taken.
    EXPECT_EQ(index->First(), kNine + c.taken.front() * 1000);
    EXPECT_EQ(index->Last(), kNine + c.taken.back() * 1000);
    // The counts per minute must add up to the rows taken, whether or not their values are valid.
    // EndMinute lies one past the last minute.
    std::uint64_t minuteRows = 0;
    for (Millis m = index->FirstMinute(); m < index->EndMinute(); ++m) minuteRows += index->MinuteRows(m);
    EXPECT_EQ(minuteRows, c.taken.size());
  }
}

TEST_F(FileIndexTest, FilesThatAreNoRecordings) {
  // An empty file or the beginning of a header may still grow into a recording, so it is
  // incomplete. A first line that cannot become the header makes the file foreign for good.
  const struct {
    const char* name;
    std::string content;
    FileIndex::Opened::Outcome outcome;
  } cases[] = {
      {"empty", "", FileIndex::Opened::Outcome::Incomplete},
      {"half a header", "time,counter,T [", FileIndex::Opened::Outcome::Incomplete},
      {"another program's CSV", "date;value\r\n2026-12-16;1\r\n", FileIndex::Opened::Outcome::NotOurs},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0", 10), FileIndex::Opened::Outcome::NotOurs},
      {"a header only", kHeader, FileIndex::Opened::Outcome::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.content);
    const auto o = FileIndex::Open(path(), FileName{4711, kDate, 1});
    EXPECT_EQ(o.outcome, c.outcome) << o.why;
    // A header alone is a valid recording that has no rows yet.
    if (o.index) {
      EXPECT_FALSE(o.index->HasRows());
    }
  }
  const auto missing = FileIndex::Open(tmp_.str() + "/4711_2020-01-01.csv", FileName{4711, "2020-01-01", 1});
  EXPECT_EQ(missing.outcome, FileIndex::Opened::Outcome::Failed);
  EXPECT_EQ(missing.why, "No such file or directory");
}

TEST_F(FileIndexTest, AGrowingFileIsReadOnWholeLinesOnly) {
  write(kHeader + row(0) + row(1));
  const auto index = open();
  ASSERT_TRUE(index);
  // Opens the file anew for each update, while the index remembers how far it has read. An Error
  // that tests false means success.
  const auto update = [&] {
    const int fd = ::open(path().c_str(), O_RDONLY);
    const Error err = index->Update(fd);
    ::close(fd);
    return err;
  };
  const std::string third = row(2, "22.5,46.5");
  // The first 20 characters end right after the point in "09:00:02.", in the middle of the time.
  append(third.substr(0, 20));  // the writer's row is not whole yet
  EXPECT_FALSE(update());
  EXPECT_EQ(rows(*index).size(), 2u);
  // The index must go on from the start of the unfinished line and not from the former end of the
  // file, or it would see two halves of a row. The check for zero skipped rows below would show
  // that.
  append(third.substr(20));
  EXPECT_FALSE(update());
  append(row(70, "23.5,47.5"));  // the next minute
  EXPECT_FALSE(update());
  // Channel 1 is the second value column, hence 46.5 and 47.5.
  const auto got = rows(*index, 1);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].t, kNine + 2000);
  EXPECT_EQ(got[2].v, 46.5f);
  EXPECT_EQ(got[3].t, kNine + 70000);
  EXPECT_EQ(got[3].v, 47.5f);
  EXPECT_EQ(index->SkippedRows().total(), 0u);
  EXPECT_EQ(index->Last(), kNine + 70000);
}

TEST_F(FileIndexTest, AFileThatIsNoLongerTheOneIndexedIsNoticed) {
  const std::string content = kHeader + row(0) + row(1);
  // The rewritten file has exactly the old length, because 21.5 became 99.5, so the size alone
  // does not give it away.
  const struct {
    const char* name;
    std::function<void()> change;
    std::string failure;
  } cases[] = {
      {"cut shorter", [&] { write(kHeader + row(0)); }, " is shorter than before"},
      {"rewritten in place", [&] { write(kHeader + row(0) + row(1, "99.5,45.25")); }, " was rewritten"},
      {"replaced by another file",
       [&] {
         // The new file begins with the old content and is longer, just like one that has grown.
         // What differs is that another file now stands under the name.
         const std::string other = tmp_.str() + "/other";
         std::ofstream(other, std::ios::binary) << content + row(2);
         std::rename(other.c_str(), path().c_str());
       },
       " was replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(content);
    const auto index = open();
    ASSERT_TRUE(index);
    c.change();
    // Opened after the change, so that the descriptor belongs to the file that now has the name.
    const int fd = ::open(path().c_str(), O_RDONLY);
    const Error err = index->Update(fd);
    ::close(fd);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->msg, path() + c.failure);
  }
}

// The recorder's own rows every 10 s over a local day with a clock change: every row is taken, in
// order, at its true time.
TEST_F(FileIndexTest, DaylightSavingDaysKeepEveryRowInOrder) {
  // Set before any row is made: rfc3339Millis writes local time with the offset of this zone.
  testing::ScopedTimeZone tz("Europe/Berlin");
  const struct {
    const char* date;
    Millis start, end;  // local midnight to local midnight, in UTC
    Millis change;      // the moment the clocks change
  } days[] = {
      // Clocks go back at 03:00 CEST: 25 hours, 02:00 to 03:00 twice.
      {"2026-10-25", 1792879200000, 1792879200000 + 25 * 3'600'000LL, 1792879200000 + 3 * 3'600'000LL},
      // Clocks go forward at 02:00 CET: 23 hours.
      {"2026-03-29", 1774738800000, 1774738800000 + 23 * 3'600'000LL, 1774738800000 + 2 * 3'600'000LL},
  };
  for (const auto& d : days) {
    SCOPED_TRACE(d.date);
    std::string content = recorder::headerLine(std::vector<recorder::Column>{{"T", "°C"}, {"RH", "%"}});
    std::vector<Millis> times;
    // One row every 10 s makes 9000 rows for the day of 25 hours and 8280 for the day of 23.
    for (Millis t = d.start; t < d.end; t += 10'000) {
      const std::string text = rfc3339Millis(WallTime(std::chrono::milliseconds(t)));
      // A row dated to a neighbouring day would be skipped by the index, so the limits of the day
      // are checked first.
      ASSERT_EQ(text.substr(0, 10), d.date);
      // The value is computed from the time, so each row read back can be checked against its own
      // time without storing the values.
      const float values[] = {static_cast<float>(t % 1000003) / 7.0f, 1.0f};
      content += recorder::rowLine(text, 0, values, 2);
      times.push_back(t);
    }
    write(content, d.date);
    const auto index = open(d.date);
    ASSERT_TRUE(index);
    // In October the local clock text jumps back from 02:59:50 to 02:00:00. The offset changes
    // from +02:00 to +01:00 with it, so no row may count as backwards.
    EXPECT_EQ(index->SkippedRows().total(), 0u);
    const auto got = rows(*index, 0, std::numeric_limits<Millis>::min() / 2,
                          std::numeric_limits<Millis>::max() / 2, d.date);
    ASSERT_EQ(got.size(), times.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].t, times[i]) << i;
      // Compared for exact equality: the text of a value must carry enough digits to give the same
      // float again.
      ASSERT_EQ(got[i].v, static_cast<float>(times[i] % 1000003) / 7.0f) << i;
    }
    // The hour around the change, asked for alone.
    const auto hour = rows(*index, 0, d.change - 1'800'000, d.change + 1'800'000, d.date);
    // An hour holds 360 rows at 10 s; the end is exclusive, otherwise there would be 361.
    EXPECT_EQ(hour.size(), 360u);
    EXPECT_EQ(hour.front().t, d.change - 1'800'000);
  }
}

// Buckets from minute summaries and the rows at their edges equal buckets made of every row, for
// widths below, around and far above a minute and for ranges that start anywhere.
TEST_F(FileIndexTest, BucketsEqualBucketsOfEveryRow) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "with skipped rows" : "clean");
    // Fixed seeds make a failure repeatable.
    std::mt19937_64 rng(damaged ? 11 : 12);
    std::string content = kHeader;
    std::vector<Taken> truth;
    Millis t = kNine;
    for (int i = 0; i < 20000; ++i) {
      // Steps of 200 to 1999 ms keep the times strictly rising, so none of the true rows is itself
      // out of order.
      t += 200 + static_cast<Millis>(rng() % 1800);
      if (rng() % 500 == 0) t += static_cast<Millis>(rng() % 3'600'000);  // a gap
      // 14 hours after 09:00 is 23:00, which keeps the rows on the date in the file name.
      if (t >= kNine + 14 * 3'600'000LL) break;                           // before the day ends
      const int sec = static_cast<int>((t - kNine) / 1000);
      const float v = rng() % 50 == 0 ? NAN : static_cast<float>(static_cast<int>(rng() % 100000)) / 100.0f;
      std::string r = row(sec, recorder::valueText(v) + ",1");
      // row() writes whole seconds; the three digits after the point start at position 20 and are
      // replaced by the milliseconds.
      r.replace(20, 3, strprintf("%03d", static_cast<int>((t - kNine) % 1000)));
      // Not before the first row: a row at 09:00:00 is backwards only after a later one was taken.
      // As the first row of the file it would be accepted, and truth does not hold it.
      if (damaged && i > 0 && rng() % 100 == 0)
        content += "2026-12-16T09:00:00.000+01:00,3,1,1\r\n";                // backwards
      if (damaged && rng() % 100 == 0) content += r.substr(0, 35) + "\r\n";  // cut short
      content += r;
      // Rows with NaN go in as well, since they still count as rows.
      truth.push_back({t, v});
    }
    write(content);
    const auto index = open();
    ASSERT_TRUE(index);
    EXPECT_EQ(index->SkippedRows().total() > 0, damaged);
    ASSERT_EQ(rows(*index).size(), truth.size());
    const int fd = ::open(path().c_str(), O_RDONLY);
    for (int round = 0; round < 300; ++round) {
      // Ranges start between a minute before 09:00 and almost 15 hours after it, so some begin
      // before the first row and some lie behind the last.
      const Millis from = kNine - 60'000 + static_cast<Millis>(rng() % (15 * 3'600'000ULL));
      // Every third round takes a span of at most 10 minutes. With up to 3000 buckets that can
      // mean 200 ms or less for each, while a long span in few buckets covers hours with one.
      const Millis span = 1 + static_cast<Millis>(rng() % (round % 3 == 0 ? 600'000 : 15 * 3'600'000ULL));
      const BucketGrid g{from, from + span, 1 + static_cast<std::int64_t>(rng() % 3000)};
      std::vector<Summary> got(static_cast<std::size_t>(g.count)), want(got.size());
      index->AddToBuckets(fd, 0, g, got);
      std::uint64_t inRange = 0;
      for (const auto& x : truth) {
        // The range is half open: a row exactly at g.to is left out.
        if (x.t < g.from || x.t >= g.to) continue;
        ++inRange;
        // A row without a finite value counts for RowsIn but not for its bucket.
        if (std::isfinite(x.v)) want[static_cast<std::size_t>(g.bucketOf(x.t))].add(x.v);
      }
      ASSERT_EQ(index->RowsIn(fd, g.from, g.to), inRange) << round;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].count, want[i].count) << round << " bucket " << i;
        // An empty bucket has no minimum, maximum or mean to compare.
        if (want[i].count == 0) continue;
        ASSERT_EQ(got[i].min, want[i].min) << round << " bucket " << i;
        ASSERT_EQ(got[i].max, want[i].max) << round << " bucket " << i;
        // The mean gets a tolerance because sums of minute summaries add the values in another
        // grouping than row by row, which rounds differently. Minimum and maximum do not depend on
        // that and must be equal.
        ASSERT_NEAR(got[i].mean(), want[i].mean(), 1e-3) << round << " bucket " << i;
      }
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace tervano::history
