// A realistic recording of a few days (the benchmark's generator: gaps, unplugs, a second layout, a
// clock change, NaN and inf) read as a whole: nothing is skipped, and every planted one-sample spike
// is the minimum or maximum of its bucket at every zoom, down to the single reading.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "history/history.h"
#include "json/json_reader.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tervano::history {
namespace {

struct Spike {
  std::uint32_t serial;
  Millis t;
  float v;
};

TEST(Spikes, EverySpikeShowsAtEveryZoom) {
  testing::TempDir tmp("tervano-spikes");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = tmp.str() + "/rec", spikesFile = tmp.str() + "/spikes.json";
  // Two days ending 2026-12-16T12:00Z; the generator puts a clock change in the middle.
  const std::string cmd = std::string(TERVANO_GEN_RECORDING) + " --days 2 --end 1797422400000 --out " + dir +
                          " --spikes " + spikesFile + " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const auto doc = json::parse(testing::readFile(spikesFile));
  ASSERT_TRUE(doc);
  std::vector<Spike> spikes;
  for (const auto& s : doc->members.at(0).second.items) {
    Spike spike{};
    for (const auto& [k, v] : s.members) {
      if (k == "serial") spike.serial = static_cast<std::uint32_t>(std::stoul(v.text));
      if (k == "t") spike.t = std::stoll(v.text);
      if (k == "v") spike.v = std::stof(v.text);
    }
    spikes.push_back(spike);
  }
  ASSERT_EQ(spikes.size(), 30u);

  testing::RecordingSink log(log::Level::Debug);
  const auto h = History::Create({dir});
  h->WaitIndexed();
  EXPECT_EQ(log.count("skipped"), 0) << log.text();
  EXPECT_EQ(h->Modules().size(), 3u);

  std::mt19937_64 rng(5);
  constexpr Millis kHour = 3'600'000;
  for (const auto& s : spikes) {
    SCOPED_TRACE(std::to_string(s.serial) + " at " + std::to_string(s.t));
    for (const Millis span : {Millis{10000}, kHour, 24 * kHour, 48 * kHour + 7}) {
      for (const std::int64_t buckets : {1, 300, 1000, 20000}) {
        if (buckets > 1000 && span > kHour) continue;  // every row read: slow in a debug build, no new case
        const Millis from = s.t - static_cast<Millis>(rng() % static_cast<std::uint64_t>(span));
        const Answer a = h->Ask({s.serial, 1, from, from + span, buckets});
        if (a.kind == Answer::Kind::Readings) {
          EXPECT_NE(std::find(a.readings.begin(), a.readings.end(), std::make_pair(s.t, s.v)),
                    a.readings.end())
              << span << " ms in " << buckets;
          continue;
        }
        const Summary& b = a.buckets[static_cast<std::size_t>(a.grid.bucketOf(s.t))];
        EXPECT_TRUE(b.min == s.v || b.max == s.v)
            << span << " ms in " << buckets << ": " << b.min << ".." << b.max;
      }
    }
  }
}

}  // namespace
}  // namespace tervano::history
