// Scenario: a set of simulated devices with a timeline of plugs, unplugs and faults, read from a
// small text file (format in src/sim/README.md) or built in (DemoScenario).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sim/device_spec.h"
#include "sim/fault.h"

namespace tervano::sim {

struct ScenarioDevice {
  DeviceSpec spec;
  bool plugged = true;            // plugged in when the scenario starts
  std::vector<FaultRule> faults;  // in force from the start, before the first open
};

struct ScenarioEvent {
  enum class Action { Plug, Unplug, Replug, Fault, Clear };
  Millis at{0};  // from the scenario's start
  Action action = Action::Plug;
  uint32_t serial = 0;
  FaultRule fault;  // Action::Fault only
  int line = 0;     // where it was written; 0 for built-in scenarios
};

struct Scenario {
  std::vector<ScenarioDevice> devices;
  std::vector<ScenarioEvent> events;  // in time order; equal times keep their written order
  std::optional<Millis> repeat;       // the events play again every `repeat`
};

// Parses the text of a scenario file. Errors read "<source>:<line>: <what is wrong>".
Result<Scenario> ParseScenario(std::string_view text, std::string_view source = "scenario");
// Reads and parses a scenario file; errors name the path.
Result<Scenario> LoadScenario(const std::string& path);

// n built-in demo devices (n >= 1), all different: names, serials, channel counts, units,
// formats (%0.<d>f, %0.<d>e, %g) and schedules; the first polls once a second.
Scenario DemoScenario(int n);

}  // namespace tervano::sim
