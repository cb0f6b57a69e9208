// MetricsSink: keeps what the metrics show of every module (its record, whether it is plugged in,
// its counts and its last reading) for the scrapes to copy. The polling loops only store a pointer
// and bump counts under a lock that a scrape holds for a copy of one entry per module; the text is
// made from the copy, outside the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "readings/reading_failures.h"
#include "readings/sink.h"

namespace tervano::metrics {

class MetricsSink final : public readings::Sink, public readings::ReadingFailures {
 public:
  // Modules that have gone stay shown (present 0, their counts) until this many others have gone
  // after them: their counts must not restart when they return, but a program that sees modules
  // come and go for months must not keep all of them.
  static constexpr std::size_t kGoneModulesKept = 256;

  // What a scrape shows of one module (one serial number).
  struct Module {
    readings::DevicePtr device;  // the record shown: the module's first one present, else its last
    bool present = false;
    std::uint64_t readings = 0;  // readings taken since the program started, over every plug-in
    std::uint64_t failures = 0;  // measurements that failed, likewise
    // The last reading of the record shown while it is present; null before its first reading and
    // once it is gone, so that the values of a module that was unplugged leave the metrics.
    readings::ReadingPtr last;
    WallTime lastTime{};  // the time of the last reading; kept after it is gone
    bool everRead = false;
  };

  // Sink; polling loops. Two records with one serial number are one module here, shown by the
  // record that appeared first, as the device list does; when it goes, another present record of
  // that serial takes over with its next reading.
  void DeviceAppeared(const readings::DevicePtr& device) override;
  void NewReading(const readings::ReadingPtr& reading) override;
  void DeviceGone(const readings::DevicePtr& device) override;

  // ReadingFailures; polling loops.
  void ReadingFailed(const readings::DevicePtr& device) override;

  // A copy of every module, ordered by serial number. Any thread; holds the lock for the copy.
  std::vector<Module> Snapshot() const;

 private:
  struct Slot {
    Module shown;
    std::vector<const readings::DeviceRecord*> present;  // records of this serial now plugged in
    const readings::DeviceRecord* owner = nullptr;       // whose readings are shown; null: none
    std::uint64_t goneOrder = 0;                         // when the last record left (forgetting order)
  };
  void forgetOldGone();  // mu_ held

  mutable std::mutex mu_;
  std::map<std::uint32_t, Slot> slots_;  // by serial; guarded by mu_
  std::uint64_t goneCount_ = 0;          // guarded by mu_
};

}  // namespace tervano::metrics
