// The polling loop of one device: builds the model over the device's transport, registers it, and
// then triggers and reads the device on its own schedule until the device is gone. Every reading
// goes to standard output, then to the exporters (the recording among them) and the browsers.
#pragma once

#include <chrono>
#include <memory>

#include "trelbus/bus.h"

namespace tervano::mqtt {
class Client;
}
namespace tervano::siteplex {
class GRPC;
}
namespace tervano::recorder {
class Recorder;
}

namespace tervano::app {

class deviceMap;

// What every loop shares; filled at start-up before the listener starts. Readings reach the
// browsers through the registry, which keeps each device's last one.
struct LoopContext {
  deviceMap* registry = nullptr;
  mqtt::Client* mqtt = nullptr;            // only with --mqtt
  siteplex::GRPC* grpc = nullptr;          // always there; connected only with --siteplex
  int out = 1;                             // where readings are printed
  recorder::Recorder* recorder = nullptr;  // only with --record
};

// Starts deviceHandler on a new thread of its own and returns at once (the listener's callback).
void onNewDevice(const LoopContext& ctx, std::shared_ptr<trelbus::Bus> transport);

// The loop; returns when the device is gone or its model cannot be built.
void deviceHandler(const LoopContext& ctx, std::shared_ptr<trelbus::Bus> transport);

}  // namespace tervano::app
