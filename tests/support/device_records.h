// Module records for tests that feed sinks directly, without a device behind them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readings/device_record.h"
#include "readings/reading.h"

namespace tervano::testing {

struct TestChannel {
  std::string name, unit;
  std::string format = "%g";
};

// A described module (capability class 2) with the given channels, numbered from 1.
inline readings::DevicePtr testDevice(std::uint32_t serial, std::vector<TestChannel> channels = {},
                                      std::string name = "Dev", std::string modelJson = {}) {
  auto r = std::make_shared<readings::DeviceRecord>();
  r->serial = serial;
  r->name = std::move(name);
  r->swVersion = "v1.0 (t)";
  r->path = "sim:test-" + std::to_string(serial);
  r->described = true;
  r->modelJson = modelJson.empty() ? "{\"Serial\":" + std::to_string(serial) + "}" : std::move(modelJson);
  std::uint8_t number = 0;
  for (auto& ch : channels) r->channels.push_back({++number, std::move(ch.name), std::move(ch.unit), ch.format});
  return r;
}

inline readings::ReadingPtr testReading(const readings::DevicePtr& device, WallTime time, std::uint8_t counter,
                                        std::vector<float> values) {
  return std::make_shared<const readings::Reading>(readings::Reading{device, time, counter, std::move(values)});
}

}  // namespace tervano::testing
