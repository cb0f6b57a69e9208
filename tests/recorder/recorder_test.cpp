// The recorder as the polling loops use it: readings in, files per module, layout and local day
// out; a folder that disappears and comes back.
#include "exports/recorder/recorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/device_records.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"
#include "support/wait.h"

namespace tervano::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingSink;
using testing::waitFor;

using testing::readFile;
using testing::testDevice;

// One reading handed to the recorder as a polling loop does.
void record(Recorder& r, const readings::DevicePtr& device, WallTime t, std::uint8_t counter,
            std::vector<float> values) {
  r.NewReading(testing::testReading(device, t, counter, std::move(values)));
}

void stop(Recorder& r) { r.Stop(std::chrono::steady_clock::now() + 5s); }

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  // One hour east of UTC, without summer time: midnight is 23:00 UTC all year.
  testing::ScopedTimeZone zone_{"CET-1"};
  testing::TempDir tmp_{"tervano-recorder"};
  const std::string base_ = tmp_.str();
};

// 2026-12-16T23:00:00Z, local midnight in CET.
const WallTime kMidnight = WallTime(std::chrono::milliseconds(1797462000000));

TEST_F(RecorderTest, OneFilePerModuleLayoutAndLocalDay) {
  const std::string dir = base_ + "/new/rec";  // created with its parent
  auto created = Recorder::Create(dir);
  ASSERT_TRUE(created) << created.error().msg;
  Recorder& r = **created;
  EXPECT_EQ(r.Folder(), fs::canonical(dir).string());

  const std::vector<testing::TestChannel> thermo = {{"T", "°C"}}, hygro = {{"T", "°C"}, {"RH", "%"}};
  const auto a = testDevice(4711, thermo);
  const auto aAgain = testDevice(4711, thermo);  // the same module re-plugged
  const auto b = testDevice(4711, hygro);        // ... with another channel
  const auto c = testDevice(12, thermo);
  r.DeviceAppeared(a);
  record(r, a, kMidnight - 2ms, 1, {21.5f});
  record(r, c, kMidnight - 2ms, 9, {21.5f});
  record(r, b, kMidnight - 1ms, 2, {22.5f, 40.25f});
  r.DeviceGone(a);
  record(r, aAgain, kMidnight - 1ms, 3, {22.5f, 40.25f});  // one value too many: it has no column
  record(r, a, kMidnight, 4, {21.5f});
  stop(r);

  const std::string header = "time,counter,T [°C]\r\n";
  EXPECT_EQ(readFile(dir + "/4711_2026-12-16.csv"), header +
                                                        "2026-12-16T23:59:59.998+01:00,1,21.5\r\n"
                                                        "2026-12-16T23:59:59.999+01:00,3,22.5\r\n");
  EXPECT_EQ(readFile(dir + "/4711_2026-12-16_2.csv"),
            "time,counter,T [°C],RH [%]\r\n2026-12-16T23:59:59.999+01:00,2,22.5,40.25\r\n");
  EXPECT_EQ(readFile(dir + "/12_2026-12-16.csv"), header + "2026-12-16T23:59:59.998+01:00,9,21.5\r\n");
  EXPECT_EQ(readFile(dir + "/4711_2026-12-17.csv"), header + "2026-12-17T00:00:00.000+01:00,4,21.5\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);

  // Stopped: later readings are ignored, not queued or counted.
  record(r, a, kMidnight, 5, {21.5f});
  EXPECT_EQ(r.DroppedReadings(), 0u);
  EXPECT_EQ(readFile(dir + "/4711_2026-12-17.csv"), header + "2026-12-17T00:00:00.000+01:00,4,21.5\r\n");
}

TEST_F(RecorderTest, AFolderRemovedWhileRecordingWarnsOnceAndResumesWhenItIsBack) {
  RecordingSink log(log::Level::Info);
  const std::string dir = base_ + "/rec";
  auto created = Recorder::Create(dir);
  ASSERT_TRUE(created) << created.error().msg;
  Recorder& r = **created;
  const auto layout = testDevice(7, {{"V", "V"}});
  const auto other = testDevice(8, {{"V", "V"}});
  const std::vector<float> v = {1.5f};
  const std::string file = dir + "/7_2026-12-17.csv";
  const auto rows = [&] {
    const std::string s = readFile(file);
    return std::count(s.begin(), s.end(), '\n');
  };

  record(r, layout, kMidnight, 0, v);
  ASSERT_TRUE(waitFor([&] { return rows() == 2; })) << readFile(file);
  fs::remove_all(dir);
  for (std::uint8_t i = 1; i <= 3; ++i) record(r, layout, kMidnight + i * 1s, i, v);
  // The queue keeps its order: once the other module's failure shows, the three are done too.
  record(r, other, kMidnight + 3s, 0, v);
  ASSERT_TRUE(waitFor([&] { return log.count("/8_2026-12-17.csv") > 0; })) << log.text();

  fs::create_directory(dir);
  record(r, layout, kMidnight + 4s, 4, v);
  ASSERT_TRUE(waitFor([&] { return rows() == 2; })) << log.text();
  stop(r);

  EXPECT_EQ(readFile(file), "time,counter,V [V]\r\n2026-12-17T00:00:04.000+01:00,4,1.5\r\n");
  const std::string warning =
      "recording: cannot create " + file + ": No such file or directory; trying again with each reading";
  EXPECT_EQ(log.countExact(warning, log::Level::Warning), 1) << log.text();
  EXPECT_EQ(
      log.countExact("recording: " + file + " is written again; 3 readings were lost", log::Level::Info), 1)
      << log.text();
  EXPECT_EQ(log.count("", log::Level::Warning), 2) << log.text();  // one per file
}

}  // namespace
}  // namespace tervano::recorder
