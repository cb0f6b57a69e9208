// The program's entry into the simulator: builds it from the --simulate option's value.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "sim/simulator.h"

namespace tervano::sim {

// At most this many demo devices ("--simulate=64").
inline constexpr int kMaxDemoDevices = 64;

// "N" (1..kMaxDemoDevices): N demo devices; anything else: the path of a scenario file.
// Returns a started simulator (devices plugged in, timeline running) that the caller installs
// with usb::installHidBackend() before the listener starts and keeps until the process ends.
// Errors name the bad count, or the file and line of a bad scenario.
Result<std::shared_ptr<Simulator>> CreateFromOption(const std::string& simulateOption);

}  // namespace tervano::sim
