/*
 * Feeds device and reading events into a metrics sink and checks the snapshot it offers for an
 * exposition. Each test drives the sink as a polling loop would: a device appears, gives readings
 * or failures, and goes. Seen boils each snapshot entry down to comparable values, so one
 * comparison covers the entries, their counts and their order.
 */
#include "exports/metrics/metrics_sink.h"

#include <gtest/gtest.h>

#include "metrics_fixtures.h"

namespace tervano::metrics {
namespace {

using testing::device;
using testing::reading;

// (serial, present, readings, failures, last reading's first value or -1 for none)
struct Seen {
  std::uint32_t serial;
  bool present;
  std::uint64_t readings, failures;
  float first;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const MetricsSink& sink) {
  std::vector<Seen> out;
  for (const auto& m : sink.Snapshot())
    out.push_back({m.device->serial, m.present, m.readings, m.failures, m.last ? m.last->values.at(0) : -1});
  return out;
}

TEST(MetricsSink, KeepsEachModulesCountsAndLastReadingAndDropsTheValuesWhenItGoes) {
  MetricsSink sink;
  const auto a = device(4711, {{"T", "°C"}});
  const auto b = device(17, {{"T", "°C"}});
  sink.DeviceAppeared(a);
  sink.DeviceAppeared(b);
  // The snapshot is ordered by serial, not by arrival: 17 comes first although 4711 appeared
  // before it.
  EXPECT_EQ(seen(sink), (std::vector<Seen>{{17, true, 0, 0, -1}, {4711, true, 0, 0, -1}}));
  sink.NewReading(reading(a, {1}));
  sink.NewReading(reading(a, {2}));
  sink.ReadingFailed(a);
  sink.NewReading(reading(b, {5}));
  EXPECT_EQ(seen(sink), (std::vector<Seen>{{17, true, 1, 0, 5}, {4711, true, 2, 1, 2}}));

  sink.DeviceGone(a);
  EXPECT_EQ(seen(sink), (std::vector<Seen>{{17, true, 1, 0, 5}, {4711, false, 2, 1, -1}}));
  // Plugged in again: a new record, and the counts go on.
  const auto again = device(4711, {{"T", "°C"}});
  sink.DeviceAppeared(again);
  sink.NewReading(reading(again, {3}));
  EXPECT_EQ(seen(sink), (std::vector<Seen>{{17, true, 1, 0, 5}, {4711, true, 3, 1, 3}}));
  const auto snapshot = sink.Snapshot();
  // Compares pointers, so an equal but older record would not pass.
  EXPECT_EQ(snapshot[1].device, again);
  EXPECT_TRUE(snapshot[1].everRead);
}

TEST(MetricsSink, TwoModulesWithOneSerialAreShownByTheFirstUntilItGoes) {
  MetricsSink sink;
  const auto first = device(4711, {{"T", "°C"}}, "SIM First");
  const auto second = device(4711, {{"T", "°C"}}, "SIM Second");
  sink.DeviceAppeared(first);
  sink.DeviceAppeared(second);
  sink.NewReading(reading(first, {1}));
  sink.NewReading(reading(second, {2}));
  // One entry per serial: the second module's reading neither counts nor replaces the value 1.
  EXPECT_EQ(seen(sink), (std::vector<Seen>{{4711, true, 1, 0, 1}}));
  sink.DeviceGone(first);
  EXPECT_EQ(seen(sink), (std::vector<Seen>{{4711, true, 1, 0, -1}}));  // the other is still there
  // The count belongs to the serial, so the second module's first accepted reading takes it from 1
  // to 2.
  sink.NewReading(reading(second, {2}));
  EXPECT_EQ(seen(sink), (std::vector<Seen>{{4711, true, 2, 0, 2}}));
  EXPECT_EQ(sink.Snapshot()[0].device->name, "SIM Second");
  sink.DeviceGone(second);
  EXPECT_EQ(seen(sink), (std::vector<Seen>{{4711, false, 2, 0, -1}}));
}

TEST(MetricsSink, ForgetsTheModuleThatLeftFirstOnceTooManyHaveLeft) {
  MetricsSink sink;
  const auto present = device(1, {});
  sink.DeviceAppeared(present);
  // Two more modules leave than are kept, so exactly the two earliest, 100 and 101, have to be
  // dropped.
  for (std::uint32_t serial = 100; serial < 100 + MetricsSink::kGoneModulesKept + 2; ++serial) {
    const auto d = device(serial, {});
    sink.DeviceAppeared(d);
    sink.DeviceGone(d);
  }
  const auto modules = sink.Snapshot();
  // The one extra entry is the module still present, which does not use up a place among those
  // kept.
  ASSERT_EQ(modules.size(), MetricsSink::kGoneModulesKept + 1);
  EXPECT_EQ(modules[0].device->serial, 1u);    // present modules are never forgotten
  EXPECT_EQ(modules[1].device->serial, 102u);  // 100 and 101 left first
}

}  // namespace
}  // namespace tervano::metrics
