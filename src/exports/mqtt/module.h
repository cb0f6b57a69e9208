// What the MQTT publisher knows of one module: enough to announce it, describe its channels for
// home automation and name its topics. Built by the polling loop from the device model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tervano::mqtt {

struct ModuleChannel {
  std::string name;  // as the device names it; may hold anything, even bytes that are not UTF-8
  std::string unit;
};

struct Module {
  uint32_t serial = 0;
  std::string name;                     // the device name, which is also its model ("SIM Thermo-Hygro")
  std::string swVersion;                // "v1.4 (beta)"
  std::string announcement;             // the compact JSON form of the device model, sent on DeviceTopic
  std::vector<ModuleChannel> channels;  // channel 1 first
};

}  // namespace tervano::mqtt
