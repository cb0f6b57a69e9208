// Which file a module's rows go to, and that a file only ever grows by whole rows.
#include "exports/recorder/day_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tervano::recorder {
namespace {

namespace fs = std::filesystem;

// Both headers end in CRLF, so file contents can be built by plain joining. kOther reads the same
// as kOurs up to the bracket after °C, so only a comparison that includes the line end tells them
// apart.
const std::string kOurs = "time,counter,T [°C]\r\n";
const std::string kOther = "time,counter,T [°C],RH [%]\r\n";
const std::string kRow = "2026-12-16T09:15:02.123+01:00,3,21.5\r\n";

class DayFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  std::string path(int n) const { return dayFilePath(dir_, 4711, "2026-12-16", n); }

  // The stream is a temporary, closed and so flushed before put returns; DayFile then finds the
  // whole content.
  void put(int n, const std::string& content) const { std::ofstream(path(n), std::ios::binary) << content; }

  std::string read(int n) const { return testing::readFile(path(n)); }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir tmp_{"tervano-dayfile"};
  // Must stay below tmp_: members are initialised in the order of their declaration.
  const std::string dir_ = tmp_.str();
};

// A file is taken when its first line is exactly the header, or when it is empty and then gets the
// header. Otherwise the next number is tried, up to one that does not exist yet. With kOther in
// the first file and kOurs in the second, the row joins the second; with kOther alone, a second
// file is created.
TEST_F(DayFileTest, FindsTheFileOfItsLayoutAndNeverTouchesAnother) {
  const struct {
    std::string name;
    std::vector<std::string> before;  // the contents of _1, _2, ... before the open
    int chosen;                       // the file the row goes to
    std::string chosenAfter;          // its whole content afterwards
  } cases[] = {
      {"no file yet", {}, 1, kOurs + kRow},
      {"same layout", {kOurs + kRow}, 1, kOurs + kRow + kRow},
      {"left empty", {""}, 1, kOurs + kRow},
      {"other layout", {kOther + kRow}, 2, kOurs + kRow},
      {"ours is the second", {kOther, kOurs + kRow}, 2, kOurs + kRow + kRow},
      {"a longer header starting like ours", {"time,counter,T [°C],X []\r\n"}, 2, kOurs + kRow},
      {"shorter than the header", {"time,co"}, 2, kOurs + kRow},
      // A machine that crashed inside a row: the head of it was never a reading and goes.
      {"last row cut short", {kOurs + kRow + "2026-12-16T18:54:40.413+01:00,3,2"}, 1, kOurs + kRow + kRow},
      {"cut inside its line end",
       {kOurs + kRow + "2026-12-16T18:54:40.413+01:00,3,21.5\r"},
       1,
       kOurs + kRow + kRow},
      {"cut right after the header", {kOurs + "2026-12-1"}, 1, kOurs + kRow},
      {"a row longer than one read", {kOurs + kRow + std::string(10000, '9')}, 1, kOurs + kRow + kRow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, and a file left by the previous case would change which number
    // is chosen.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (size_t i = 0; i < c.before.size(); ++i) put(static_cast<int>(i) + 1, c.before[i]);

    auto file = DayFile::Open(dir_, 4711, "2026-12-16", kOurs);
    ASSERT_TRUE(file) << file.error().msg;
    EXPECT_EQ(file->Path(), path(c.chosen));
    // Append returns an error that is true on failure, so EXPECT_FALSE asks for success.
    EXPECT_FALSE(file->Append(kRow));
    EXPECT_FALSE(file->Sync());
    EXPECT_EQ(read(c.chosen), c.chosenAfter);
    for (size_t i = 0; i < c.before.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      if (n != c.chosen) {
        EXPECT_EQ(read(n), c.before[i]) << n;
      }
    }
  }
}

TEST_F(DayFileTest, TheCutOffIsLoggedWithItsSize) {
  testing::RecordingSink log(log::Level::Info);
  // The stump has 33 bytes and no line end. The first Open cuts it off and logs the 33; the second
  // meets only whole rows and must stay silent, hence one log line in all.
  const std::string stump = "2026-12-16T18:54:40.413+01:00,3,2";
  put(1, kOurs + kRow + stump);
  ASSERT_TRUE(DayFile::Open(dir_, 4711, "2026-12-16", kOurs));
  ASSERT_TRUE(DayFile::Open(dir_, 4711, "2026-12-16", kOurs));  // nothing left to cut
  EXPECT_EQ(log.countExact("recording: " + path(1) + " ended in a row cut short; removed its " +
                               std::to_string(stump.size()) + " bytes",
                           log::Level::Info),
            1)
      << log.text();
  EXPECT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_EQ(read(1), kOurs + kRow);
}

TEST_F(DayFileTest, NamesByDecimalSerialAndDate) {
  EXPECT_EQ(dayFilePath("/r", 2147483647, "2026-01-02", 1), "/r/2147483647_2026-01-02.csv");
  EXPECT_EQ(dayFilePath("/r", 5, "2026-01-02", 3), "/r/5_2026-01-02_3.csv");
}

TEST_F(DayFileTest, AMissingFolderIsAnErrorNamingTheFile) {
  fs::remove_all(dir_);
  auto file = DayFile::Open(dir_, 4711, "2026-12-16", kOurs);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().msg, "cannot create " + path(1) + ": No such file or directory");
  // Open reports the missing folder and must not create it on the way.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(DayFileTest, ARowThatOnlyPartlyFitsIsCutOffAgain) {
  auto file = DayFile::Open(dir_, 4711, "2026-12-16", kOurs);
  ASSERT_TRUE(file) << file.error().msg;
  ASSERT_FALSE(file->Append(kRow));
  const auto whole = kOurs.size() + kRow.size();

  // The file-size limit stands in for a full disk: the kernel writes what fits and reports the
  // short count; at the limit it fails with EFBIG (and SIGXFSZ, ignored here as the program does).
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Appends under a lowered soft limit and restores it before returning, because the limit holds
  // for the whole process. The hard limit stays as it was, since an unprivileged process could not
  // raise it again.
  const auto appendWithin = [&](rlim_t limit) {
    rlimit small = saved;
    small.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Error err = file->Append(kRow);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    return err;
  };
  // Header and row make 22 + 38 = 60 bytes. A limit of 70 lets 10 bytes of the next row in, which
  // Append has to take out again; a limit of 60 lets none in, and the write itself fails.
  const Error partly = appendWithin(whole + 10);
  const Error atLimit = appendWithin(whole);
  // Restored before the assertions below, which can leave the test early.
  ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);

  ASSERT_TRUE(partly);
  EXPECT_EQ(partly->msg, "cannot write " + path(1) + ": only 10 of " + std::to_string(kRow.size()) +
                             " bytes fit (disk full or file size limit)");
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->msg, "cannot write " + path(1) + ": File too large");
  EXPECT_EQ(read(1), kOurs + kRow);
  // Room again: the next row follows the last whole one.
  EXPECT_FALSE(file->Append(kRow));
  EXPECT_EQ(read(1), kOurs + kRow + kRow);
}

TEST_F(DayFileTest, KnowsWhenItsFileHasBeenRemoved) {
  auto file = DayFile::Open(dir_, 4711, "2026-12-16", kOurs);
  ASSERT_TRUE(file) << file.error().msg;
  // On Linux an open file outlives its name, so writing to it would go on succeeding after the
  // folder is gone. That is why the loss has to be asked for.
  EXPECT_FALSE(file->Unlinked());
  fs::remove_all(dir_);
  EXPECT_TRUE(file->Unlinked());
}

}  // namespace
}  // namespace tervano::recorder
