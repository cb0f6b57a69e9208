// Sink: one consumer of readings (standard output, the page, MQTT, the data-collection server, the
// recording, ...). The polling loops hand every module's life and readings to each sink of the
// program's list (sink_list.h) and know none of them by name.
//
// Contract:
//  - Calls come from the polling loops. For one module they come in order from its loop's thread:
//    DeviceAppeared once, then its readings, then DeviceGone once. Calls for different modules come
//    at the same time from different threads; a sink guards what they share.
//  - A call never waits for I/O, for a peer, or for a lock that is held across either. It may take
//    a lock for as long as a copy or a push into a queue takes.
//  - A sink that cannot keep up drops readings, never a module's appearance or departure, and
//    counts what it dropped (DroppedReadings). A sink that does I/O therefore owns a bounded queue
//    and a thread of its own that does the waiting: queued_sink.h.
//  - Two modules may share a serial number; the record's identity (the pointer), not its serial,
//    tells them apart.
#pragma once

#include <chrono>
#include <cstdint>

#include "readings/device_record.h"
#include "readings/reading.h"

namespace tervano::readings {

class Sink {
 public:
  virtual ~Sink() = default;

  // The module has been set up and will be read from now on.
  virtual void DeviceAppeared(const DevicePtr& device) = 0;
  // One reading of a module that has appeared and is not gone.
  virtual void NewReading(const ReadingPtr& reading) = 0;
  // The module's loop has ended (unplugged or failed); no reading of this record follows.
  virtual void DeviceGone(const DevicePtr& device) = 0;

  // At the end of the program, once, from the shutdown thread, after the hot-plug listener has
  // stopped (readings may still arrive meanwhile; they may be ignored). Hands on or flushes what
  // is still queued and ends the sink's peers in order, waiting at most until `deadline`.
  virtual void Stop(std::chrono::steady_clock::time_point deadline) { (void)deadline; }

  // Readings this sink has not handed on because it could not keep up. Any thread.
  virtual std::uint64_t DroppedReadings() const { return 0; }
};

}  // namespace tervano::readings
