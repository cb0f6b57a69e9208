/*
 * Passes each call to the sinks in list order on the caller's own thread, so time spent in one
 * sink delays those after it.
 */
#include "readings/sink_list.h"

#include <thread>

namespace tervano::readings {

void SinkList::Add(std::shared_ptr<Sink> sink) { sinks_.push_back(std::move(sink)); }

void SinkList::DeviceAppeared(const DevicePtr& device) {
  for (const auto& s : sinks_) s->DeviceAppeared(device);
}

void SinkList::NewReading(const ReadingPtr& reading) {
  for (const auto& s : sinks_) s->NewReading(reading);
}

void SinkList::DeviceGone(const DevicePtr& device) {
  for (const auto& s : sinks_) s->DeviceGone(device);
}

void SinkList::Stop(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::thread> stopping;
  // The reference stays valid because it names the vector's own element and every thread is joined
  // before return.
  for (const auto& s : sinks_) stopping.emplace_back([&s, deadline] { s->Stop(deadline); });
  for (auto& t : stopping) t.join();
}

std::uint64_t SinkList::DroppedReadings() const {
  std::uint64_t n = 0;
  for (const auto& s : sinks_) n += s->DroppedReadings();
  return n;
}

}  // namespace tervano::readings
