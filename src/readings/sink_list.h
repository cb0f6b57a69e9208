// SinkList: the program's consumers of readings, assembled once at start-up from the options.
// The polling loops hand every event to the list, which hands it to each sink in the order they
// were added; the loops know no sink by name.
#pragma once

#include <memory>
#include <vector>

#include "readings/sink.h"

namespace tervano::readings {

class SinkList final : public Sink {
 public:
  // At start-up only, before any polling loop runs; the list is read-only afterwards, so the loops
  // walk it without a lock.
  void Add(std::shared_ptr<Sink> sink);

  void DeviceAppeared(const DevicePtr& device) override;
  void NewReading(const ReadingPtr& reading) override;
  void DeviceGone(const DevicePtr& device) override;
  // Stops every sink at once (each on a thread of its own) and returns when all are done, so that
  // the end takes as long as the slowest sink, within `deadline`.
  void Stop(std::chrono::steady_clock::time_point deadline) override;
  // The sum over every sink.
  std::uint64_t DroppedReadings() const override;

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
};

}  // namespace tervano::readings
