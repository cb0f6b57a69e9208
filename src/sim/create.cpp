/*
 * Turns the option's value into a running simulator: a short run of digits becomes a demo
 * scenario, other text is loaded as a file, and both go through the same start.
 */
#include "sim/create.h"

#include <algorithm>
#include <cstdlib>

#include "base/ascii.h"
#include "base/strfmt.h"
#include "sim/scenario.h"

namespace tervano::sim {

Result<std::shared_ptr<Simulator>> CreateFromOption(const std::string& simulateOption) {
  // Six digits at most keep atoi within int; 1000000 is therefore taken as a path.
  const bool isCount = simulateOption.size() <= 6 && ascii::allDigits(simulateOption);
  Scenario scenario;
  if (isCount) {
    const int n = std::atoi(simulateOption.c_str());
    if (n < 1 || n > kMaxDemoDevices)
      return Failure{strprintf("--simulate=%s: the number of demo devices must be 1..%d",
                               simulateOption.c_str(), kMaxDemoDevices)};
    scenario = DemoScenario(n);
  } else {
    auto loaded = LoadScenario(simulateOption);
    if (!loaded) return loaded.error();
    scenario = std::move(*loaded);
  }
  auto sim = std::make_shared<Simulator>();
  if (auto err = sim->start(scenario)) return *err;
  return sim;
}

}  // namespace tervano::sim
