// Records and readings for the metrics tests, built directly as a polling loop would hand them over.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "readings/reading.h"

namespace tervano::metrics::testing {

struct ChannelSpec {
  std::string name, unit;
};

// Channels are numbered from 1 in list order, so {T, H} become 1 and 2. The counter is 8 bits wide
// and would wrap to 0 at the 256th channel.
inline readings::DevicePtr device(std::uint32_t serial, std::vector<ChannelSpec> channels,
                                  std::string name = "SIM Thermo-Hygro") {
  auto d = std::make_shared<readings::DeviceRecord>();
  d->serial = serial;
  d->name = std::move(name);
  d->swVersion = "v1.0 (simulated)";
  d->described = true;
  std::uint8_t n = 0;
  for (auto& c : channels) d->channels.push_back({++n, c.name, c.unit, "%g"});
  return d;
}

// The default time is fixed, so results don't depend on the clock. The number of values is not
// checked against the device's channels.
inline readings::ReadingPtr reading(const readings::DevicePtr& d, std::vector<float> values,
                                    WallTime time = WallTime(std::chrono::milliseconds(1765880102123))) {
  auto r = std::make_shared<readings::Reading>();
  r->device = d;
  r->time = time;
  r->values = std::move(values);
  return r;
}

}  // namespace tervano::metrics::testing
