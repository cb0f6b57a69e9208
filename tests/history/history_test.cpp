// The history over a recording folder: which modules it lists and how it names them, readings or
// buckets, gaps, files that grow, appear or take turns, and what it logs about damaged files.
#include "history/history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tervano::history {
namespace {

namespace fs = std::filesystem;

// 2026-12-16T09:00:00+01:00 and 2026-12-15T09:00:00+01:00
constexpr Millis kNine = 1797408000000;
constexpr Millis kDayBefore = kNine - 86'400'000;

const std::string kThermo = "time,counter,T [°C],RH [%]\r\n";

// A row at `ms` milliseconds after 09:00 (+01:00) of `date`.
std::string row(const std::string& date, Millis ms, const std::string& values) {
  const Millis s = ms / 1000;
  char t[64];
  std::snprintf(t, sizeof t, "%sT%02lld:%02lld:%02lld.%03lld+01:00", date.c_str(),
                static_cast<long long>(9 + s / 3600), static_cast<long long>(s / 60 % 60),
                static_cast<long long>(s % 60), static_cast<long long>(ms % 1000));
  return std::string(t) + ",1," + values + "\r\n";
}

readings::DevicePtr device(std::uint32_t serial, const std::string& name,
                           const std::vector<readings::ChannelRecord>& channels) {
  auto d = std::make_shared<readings::DeviceRecord>();
  d->serial = serial;
  d->name = name;
  d->channels = channels;
  d->described = true;
  return d;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  void write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  void append(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::app) << content;
  }
  std::shared_ptr<History> create(bool background = false) const {
    return History::Create({dir_, background});
  }

  testing::TempDir tmp_{"tervano-history"};
  const std::string dir_ = tmp_.str();
};

TEST_F(HistoryTest, ListsEveryRecordedModuleAndSkipsWhatIsNoRecording) {
  testing::RecordingSink log(log::Level::Debug);
  write("4711_2026-12-15.csv",
        kThermo + row("2026-12-15", 1000, "20.5,40") + row("2026-12-15", 2000, "20.75,41"));
  write("4711_2026-12-16.csv", kThermo + row("2026-12-16", 0, "21.5,42"));
  // Re-plugged later that day with three channels: the newest layout names the channels.
  write("4711_2026-12-16_2.csv",
        "time,counter,T [°C],RH [%],P [hPa]\r\n" + row("2026-12-16", 60'000, "21,43,1013"));
  write("12_2026-12-16.csv",
        "time,counter,\"Flow, in [l/min]\",'=cmd []\r\n" + row("2026-12-16", 500, "1,2"));
  write("4713_2026-12-16.csv", "date;value\r\n2026-12-16;1\r\n");  // another program's
  write("4714_2026-12-16.csv", kThermo);                           // no reading yet
  write("4715_2026-12-16.csv", "");                                // being created
  write("notes.txt", "the freezer was moved\n");
  fs::create_directory(dir_ + "/4716_2026-12-16.csv");

  const auto h = create();
  for (int round = 0; round < 2; ++round) {
    const auto modules = h->Modules();
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].serial, 12u);
    EXPECT_EQ(modules[0].first, kNine + 500);
    EXPECT_EQ(modules[0].last, kNine + 500);
    ASSERT_EQ(modules[0].channels.size(), 2u);
    EXPECT_EQ(modules[0].channels[0].name, "Flow, in");
    EXPECT_EQ(modules[0].channels[0].unit, "l/min");
    EXPECT_EQ(modules[0].channels[1].name, "=cmd");
    EXPECT_EQ(modules[0].channels[1].nb, 2);

    EXPECT_EQ(modules[1].serial, 4711u);
    EXPECT_EQ(modules[1].first, kDayBefore + 1000);
    EXPECT_EQ(modules[1].last, kNine + 60'000);
    ASSERT_EQ(modules[1].channels.size(), 3u);
    EXPECT_EQ(modules[1].channels[2].name, "P");
    EXPECT_EQ(modules[1].name, "");  // never seen connected
    EXPECT_EQ(modules[1].channels[0].fmt, "");
  }
  // Once per file, however often it is looked at.
  EXPECT_EQ(log.countExact(
                "history: skipping " + dir_ + "/4713_2026-12-16.csv: its first line is no recording header",
                log::Level::Debug),
            1)
      << log.text();
  EXPECT_EQ(log.count("4715_2026-12-16.csv"), 0) << log.text();  // not yet a file to judge

  // The file being created gets its header and a row: it counts from then on.
  write("4715_2026-12-16.csv", kThermo + row("2026-12-16", 5000, "1,2"));
  h->WaitIndexed();
  EXPECT_EQ(h->Modules().size(), 3u);
}

TEST_F(HistoryTest, NamesAndFormatsComeFromTheModulesSeenAndOutliveARestart) {
  write("4711_2026-12-16.csv", kThermo + row("2026-12-16", 0, "21.5,42"));
  write("4712_2026-12-16.csv", "time,counter,Probe [°C]\r\n" + row("2026-12-16", 0, "-18"));
  {
    const auto h = create();
    h->DeviceAppeared(device(4711, "SIM Thermo-Hygro", {{1, "T", "°C", "%0.2f"}, {2, "RH", "%", "%0.1f"}}));
    // Since recorded with another channel: the device name holds, the format does not.
    h->DeviceAppeared(device(4712, "Freezer\x1b[2J", {{1, "Probe 1", "°C", "%0.1f"}}));
    const auto modules = h->Modules();
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].name, "SIM Thermo-Hygro");
    EXPECT_EQ(modules[0].channels[0].fmt, "%0.2f");
    EXPECT_EQ(modules[0].channels[1].fmt, "%0.1f");
    EXPECT_EQ(modules[1].name, "Freezer\xEF\xBF\xBD[2J");
    EXPECT_EQ(modules[1].channels[0].fmt, "");
    h->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
  ASSERT_TRUE(fs::exists(dir_ + "/.tervano-modules.json"));
  {
    const auto h = create(true);  // a restart: the modules are not connected now
    h->WaitIndexed();
    const auto modules = h->Modules();
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].name, "SIM Thermo-Hygro");
    EXPECT_EQ(modules[0].channels[0].fmt, "%0.2f");
    EXPECT_EQ(modules[1].name, "Freezer\xEF\xBF\xBD[2J");
  }
  // The file is only a help: without it the modules are listed all the same, unnamed.
  fs::remove(dir_ + "/.tervano-modules.json");
  write(".tervano-modules.json", "{\"modules\":[{\"serial\":4711,\"name\":");  // or damaged
  const auto modules = create()->Modules();
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].name, "");
  EXPECT_EQ(modules[0].channels[0].fmt, "");
}

TEST_F(HistoryTest, ReadingsWhenFewEnoughOtherwiseBuckets) {
  std::string content = kThermo;
  for (int i = 0; i < 600; ++i)
    content += row("2026-12-16", i * 1000, i == 7 ? "NaN,1" : std::to_string(i) + ".5,1");
  write("4711_2026-12-16.csv", content);
  const auto h = create();

  const Answer readings = h->Ask({4711, 1, kNine + 5000, kNine + 10'000, 5});
  EXPECT_EQ(readings.kind, Answer::Kind::Readings);
  ASSERT_EQ(readings.readings.size(), 5u);
  EXPECT_EQ(readings.readings[0], std::make_pair(kNine + 5000, 5.5f));
  EXPECT_TRUE(std::isnan(readings.readings[2].second));  // NaN: a reading without a valid value
  EXPECT_EQ(readings.readings[4], std::make_pair(kNine + 9000, 9.5f));

  const Answer buckets = h->Ask({4711, 1, kNine + 5000, kNine + 10'000, 4});
  EXPECT_EQ(buckets.kind, Answer::Kind::Buckets);
  ASSERT_EQ(buckets.buckets.size(), 4u);
  // Width 1250 ms: [5000,6250) [6250,7500) [7500,8750) [8750,10000)
  EXPECT_EQ(buckets.grid.start(1), kNine + 6250);
  EXPECT_EQ(buckets.buckets[0].count, 2u);
  EXPECT_EQ(buckets.buckets[1].count, 0u);  // only the reading without a value
  EXPECT_EQ(buckets.buckets[2].count, 1u);
  EXPECT_EQ(buckets.buckets[3].min, 9.5f);

  // The whole file in 7 buckets: min, max and count of each from summaries and edge rows.
  const Answer all = h->Ask({4711, 1, kNine, kNine + 600'000, 7});
  std::uint64_t counted = 0;
  for (const auto& b : all.buckets) counted += b.count;
  EXPECT_EQ(counted, 599u);
  EXPECT_EQ(all.buckets.front().min, 0.5f);
  EXPECT_EQ(all.buckets.back().max, 599.5f);

  // Unknown serial or channel, a range without readings: no points.
  for (const Question& q :
       {Question{4712, 1, kNine, kNine + 600'000, 7}, Question{4711, 3, kNine, kNine + 600'000, 7},
        Question{4711, 1, kNine + 600'000, kNine + 700'000, 7},
        Question{4711, 1, kNine - 86'400'000, kNine, 7}}) {
    const Answer a = h->Ask(q);
    EXPECT_EQ(a.kind, Answer::Kind::Readings);
    EXPECT_TRUE(a.readings.empty());
  }
}

TEST_F(HistoryTest, AGapIsOneNullPointBetweenTheReadingsAroundIt) {
  std::string content = kThermo;
  std::vector<Millis> times;
  for (Millis t = 0; t < 20'000; t += 1000) times.push_back(t);
  times.push_back(21'000);  // a reading lost: no gap
  times.push_back(60'000);  // unplugged for 39 s
  times.push_back(61'000);
  for (const Millis t : times) content += row("2026-12-16", t, "1,2");
  write("4711_2026-12-16.csv", content);
  // The next day's file after a night without the module.
  write("4711_2026-12-17.csv", kThermo + row("2026-12-17", 0, "3,4"));

  const Answer a = create()->Ask({4711, 1, kNine, kNine + 2 * 86'400'000, 1000});
  ASSERT_EQ(a.kind, Answer::Kind::Readings);
  std::vector<std::pair<Millis, bool>> got;  // time, has a value
  for (const auto& [t, v] : a.readings) got.emplace_back(t - kNine, !std::isnan(v));
  std::vector<std::pair<Millis, bool>> want;
  for (const Millis t : times) {
    if (t == 60'000) want.emplace_back(40'500, false);
    want.emplace_back(t, true);
  }
  want.emplace_back((61'000 + 86'400'000) / 2, false);
  want.emplace_back(86'400'000, true);
  EXPECT_EQ(got, want);
}

TEST_F(HistoryTest, AGrowingFileIsAnsweredOnAndNewFilesAreFound) {
  write("4711_2026-12-16.csv", kThermo + row("2026-12-16", 0, "1,2") + row("2026-12-16", 1000, "2,2"));
  const auto h = create(true);
  const Question q{4711, 1, kNine, kNine + 86'400'000, 100};
  EXPECT_EQ(h->Ask(q).readings.size(), 2u);

  append("4711_2026-12-16.csv", row("2026-12-16", 2000, "3,2").substr(0, 25));  // being written
  EXPECT_EQ(h->Ask(q).readings.size(), 2u);
  append("4711_2026-12-16.csv", row("2026-12-16", 2000, "3,2").substr(25));
  const Answer grown = h->Ask(q);
  ASSERT_EQ(grown.readings.size(), 3u);
  EXPECT_EQ(grown.readings[2], std::make_pair(kNine + 2000, 3.0f));

  // Midnight: the next day's file.
  write("4711_2026-12-17.csv", kThermo + row("2026-12-17", 0, "4,2"));
  h->WaitIndexed();
  EXPECT_EQ(h->Modules()[0].last, kNine + 86'400'000);
  EXPECT_EQ(h->Ask({4711, 1, kNine, kNine + 2 * 86'400'000, 100}).readings.size(),
            5u);  // and the night's gap

  // A file removed is gone from the answers.
  fs::remove(dir_ + "/4711_2026-12-17.csv");
  h->WaitIndexed();
  EXPECT_EQ(h->Modules()[0].last, kNine + 2000);
}

TEST_F(HistoryTest, TwoLayoutsOfOneDayTakingTurnsMergeInTime) {
  const std::string three = "time,counter,T [°C],RH [%],P [hPa]\r\n";
  std::string a = kThermo, b = three;
  for (int i = 0; i < 10; ++i) {
    const Millis t = i * 10'000;
    if ((i / 3) % 2 == 0)
      a += row("2026-12-16", t, std::to_string(i) + ",0");
    else
      b += row("2026-12-16", t, std::to_string(i) + ",0,1000");
  }
  write("4711_2026-12-16.csv", a);
  write("4711_2026-12-16_2.csv", b);
  const auto h = create();
  const Answer t = h->Ask({4711, 1, kNine, kNine + 100'000, 100});
  ASSERT_EQ(t.readings.size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(t.readings[static_cast<std::size_t>(i)],
              std::make_pair(kNine + i * 10'000, static_cast<float>(i)));
  // Channel 3 only where the module had it.
  const Answer p = h->Ask({4711, 3, kNine, kNine + 100'000, 100});
  EXPECT_EQ(std::count_if(p.readings.begin(), p.readings.end(),
                          [](const auto& r) { return !std::isnan(r.second); }),
            4);
  const Answer buckets = h->Ask({4711, 1, kNine, kNine + 100'000, 2});
  ASSERT_EQ(buckets.kind, Answer::Kind::Buckets);
  EXPECT_EQ(buckets.buckets[0].count + buckets.buckets[1].count, 10u);
  EXPECT_EQ(buckets.buckets[1].max, 9.0f);
}

TEST_F(HistoryTest, DamagedRowsAreLoggedOncePerFileWithTheirCount) {
  testing::RecordingSink log(log::Level::Debug);
  write("4711_2026-12-16.csv", kThermo + row("2026-12-16", 0, "1,2") + "2026-12-16T09:00:01.4\r\n" +
                                   row("2026-12-16", 2000, "x,2") + row("2026-12-16", 3000, "1,2,3") +
                                   row("2026-12-16", 3500, "4,2") + row("2026-12-16", 1000, "1,2") +
                                   row("2026-12-16", 4000, "5,2"));
  const auto h = create();
  for (int i = 0; i < 3; ++i) {
    const auto points = h->Ask({4711, 1, kNine, kNine + 10'000, 100}).readings;
    std::vector<Millis> taken;
    for (const auto& [t, v] : points)
      if (!std::isnan(v)) taken.push_back(t - kNine);
    EXPECT_EQ(taken, (std::vector<Millis>{0, 3500, 4000}));
  }
  EXPECT_EQ(log.countExact(
                "history: " + dir_ +
                    "/4711_2026-12-16.csv: skipped 4 rows (1 cut short or of the wrong width, 1 with a value "
                    "that is no number, 1 with a time that is no time of its day, 1 going back in time)",
                log::Level::Debug),
            1)
      << log.text();

  // A clean file that grows damaged rows: logged the first time, not again.
  write("4712_2026-12-16.csv", kThermo + row("2026-12-16", 0, "1,2"));
  h->WaitIndexed();  // a new file is found within kRelistInterval; this looks at once
  const Question q{4712, 1, kNine, kNine + 10'000, 100};
  EXPECT_EQ(h->Ask(q).readings.size(), 1u);
  append("4712_2026-12-16.csv", row("2026-12-16", 1000, "1") + row("2026-12-16", 2000, "2,2"));
  EXPECT_EQ(h->Ask(q).readings.size(), 2u);
  append("4712_2026-12-16.csv", row("2026-12-16", 3000, "1"));
  EXPECT_EQ(h->Ask(q).readings.size(), 2u);
  EXPECT_EQ(log.count("/4712_2026-12-16.csv: skipped 1 rows (1 cut short", log::Level::Debug), 1)
      << log.text();
  EXPECT_EQ(log.count("/4712_2026-12-16.csv: skipped", log::Level::Debug), 1) << log.text();
}

}  // namespace
}  // namespace tervano::history
