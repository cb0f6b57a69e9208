// Reading: one measurement of one module as it leaves the polling loop, shared read-only by every
// sink (a sink that keeps it for later keeps the pointer, not a copy).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/time_text.h"
#include "readings/device_record.h"

namespace tervano::readings {

struct Reading {
  DevicePtr device;
  WallTime time;              // the wall-clock time of the tick that triggered the measurement
  std::uint8_t counter = 0;   // the module's measurement counter, 0 to 15
  std::vector<float> values;  // in device order, value index i belongs to channel i + 1; at most 255
};

using ReadingPtr = std::shared_ptr<const Reading>;

}  // namespace tervano::readings
