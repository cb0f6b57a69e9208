// CollectingSink: the test double of a consumer of readings. Keeps every call in order, as one line
// per event ("appeared 4711", "reading 4711 3 21.456 1234.56", "gone 4711"), with the readings
// themselves for closer looks; never waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "readings/sink.h"

namespace tervano::testing {

class CollectingSink final : public readings::Sink {
 public:
  void DeviceAppeared(const readings::DevicePtr& device) override { note("appeared " + std::to_string(device->serial)); }
  void NewReading(const readings::ReadingPtr& reading) override {
    std::string line = strprintf("reading %u %u", reading->device->serial, unsigned{reading->counter});
    for (float v : reading->values) line += strprintf(" %g", static_cast<double>(v));
    std::lock_guard lk(mu_);
    readings_.push_back(reading);
    events_.push_back(std::move(line));
    changed_.notify_all();
  }
  void DeviceGone(const readings::DevicePtr& device) override { note("gone " + std::to_string(device->serial)); }

  std::vector<std::string> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<readings::ReadingPtr> readings() const {
    std::lock_guard lk(mu_);
    return readings_;
  }
  // Waits until at least `n` readings have come, or `limit` has passed; true when they came.
  template <class Rep, class Per>
  bool waitForReadings(std::size_t n, std::chrono::duration<Rep, Per> limit) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] { return readings_.size() >= n; });
  }

 private:
  void note(std::string line) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(line));
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<readings::ReadingPtr> readings_;
};

}  // namespace tervano::testing
