// ReadingFailures: what a polling loop tells about the readings it could not take. A sink sees only
// the readings that arrived; a trigger or a read that failed never becomes a reading, so the loop
// reports it here, in the same way for every module.
#pragma once

#include "readings/device_record.h"

namespace tervano::readings {

class ReadingFailures {
 public:
  virtual ~ReadingFailures() = default;
  // One measurement of `device` failed: its trigger or its read got no usable answer. On the
  // module's polling loop, between its DeviceAppeared and DeviceGone; never waits longer than a
  // copy takes.
  virtual void ReadingFailed(const DevicePtr& device) = 0;
};

}  // namespace tervano::readings
