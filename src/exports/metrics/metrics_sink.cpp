/*
 * Keeps one slot per serial number, in which a single record, the owner, supplies the readings
 * shown. Appearances and departures maintain the list of present records and the owner, readings
 * update the shown module, and Snapshot copies the result for a scrape. Every entry point takes
 * mu_.
 */
#include "exports/metrics/metrics_sink.h"

#include <algorithm>

namespace tervano::metrics {

void MetricsSink::DeviceAppeared(const readings::DevicePtr& device) {
  std::lock_guard lk(mu_);
  // Finds the slot of a module that went earlier, if it is still kept, so its counts go on.
  Slot& s = slots_[device->serial];
  s.present.push_back(device.get());
  if (!s.owner) {
    s.owner = device.get();
    s.shown.device = device;
    s.shown.last = nullptr;
  }
  s.shown.present = true;
}

void MetricsSink::NewReading(const readings::ReadingPtr& reading) {
  const readings::DeviceRecord* record = reading->device.get();
  std::lock_guard lk(mu_);
  auto it = slots_.find(record->serial);
  if (it == slots_.end()) return;  // a reading without its appearance: not this sink's to show
  Slot& s = it->second;
  // The owner has gone but this record is still plugged in: the first such record to deliver a
  // reading takes over.
  if (!s.owner && std::find(s.present.begin(), s.present.end(), record) != s.present.end()) {
    s.owner = record;
    s.shown.device = reading->device;
  }
  if (s.owner != record) return;
  ++s.shown.readings;
  s.shown.last = reading;
  s.shown.lastTime = reading->time;
  s.shown.everRead = true;
}

void MetricsSink::DeviceGone(const readings::DevicePtr& device) {
  std::lock_guard lk(mu_);
  auto it = slots_.find(device->serial);
  if (it == slots_.end()) return;
  Slot& s = it->second;
  std::erase(s.present, device.get());
  if (s.owner == device.get()) {
    // No successor is picked here; shown.device stays the old record until another one reads.
    s.owner = nullptr;
    s.shown.last = nullptr;
  }
  s.shown.present = !s.present.empty();
  if (!s.shown.present) {
    s.goneOrder = ++goneCount_;
    forgetOldGone();
  }
}

void MetricsSink::ReadingFailed(const readings::DevicePtr& device) {
  std::lock_guard lk(mu_);
  auto it = slots_.find(device->serial);
  // Failures count for any record of the serial, while readings count only for the owner.
  if (it != slots_.end()) ++it->second.shown.failures;
}

void MetricsSink::forgetOldGone() {
  std::size_t gone = 0;
  for (const auto& [serial, s] : slots_) gone += s.shown.present ? 0 : 1;
  // One removal is enough, since each departure adds at most one gone module: at 257 the one with
  // the lowest goneOrder is dropped, leaving 256.
  if (gone <= kGoneModulesKept) return;
  // A module goes at most a few times a second, so a walk over the slots here costs nothing.
  auto oldest = slots_.end();
  for (auto it = slots_.begin(); it != slots_.end(); ++it)
    if (!it->second.shown.present &&
        (oldest == slots_.end() || it->second.goneOrder < oldest->second.goneOrder))
      oldest = it;
  slots_.erase(oldest);
}

std::vector<MetricsSink::Module> MetricsSink::Snapshot() const {
  std::vector<Module> out;
  std::lock_guard lk(mu_);
  out.reserve(slots_.size());
  for (const auto& [serial, s] : slots_) out.push_back(s.shown);
  return out;
}

}  // namespace tervano::metrics
