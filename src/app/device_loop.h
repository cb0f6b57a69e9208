// The polling loop of one device: builds the model over the device's transport, hands the module's
// record to the sinks, and then triggers and reads the device on its own schedule until the device
// is gone. Every reading goes to the sinks (src/readings/sink.h), which never make the loop wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "readings/sink.h"
#include "trelbus/bus.h"

namespace tervano::app {

// What every loop shares; filled at start-up before the listener starts.
struct LoopContext {
  // Every consumer of readings: the program's SinkList.
  readings::Sink* sinks = nullptr;
  // Set-up (Discover, Description, Capabilities) failed for the device on this path, for this
  // reason; the loop closes the transport right after, so that the device is set up again on a
  // fresh opening. In the program: the hot-plug listener's RetryLater.
  std::function<void(const std::string& path, const Failure& why)> setupFailed{};
  // The device on this path is set up (the listener's SetupDone).
  std::function<void(const std::string& path)> setupDone{};
};

// Starts deviceHandler on a new thread of its own and returns at once (the listener's callback).
void onNewDevice(const LoopContext& ctx, std::shared_ptr<trelbus::Bus> transport);

// The loop; returns when the device is gone, or at once when its model cannot be built, after
// closing the transport.
void deviceHandler(const LoopContext& ctx, std::shared_ptr<trelbus::Bus> transport);

}  // namespace tervano::app
