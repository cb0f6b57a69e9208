// The polling loop of one device: builds the model over the device's transport, registers it, and
// then triggers and reads the device on its own schedule until the device is gone. Every reading
// goes to standard output, then to the exporters (the recording among them) and the browsers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "trelbus/bus.h"

namespace tervano {
class OutputQueue;
}
namespace tervano::mqtt {
class Client;
}
namespace tervano::siteplex {
class GRPC;
}
namespace tervano::recorder {
class Recorder;
}
namespace tervano::readings {
class Sink;
}
namespace tervano::metrics {
class ReadingFailures;
}
namespace tervano::service {
class Liveness;
}

namespace tervano::app {

class deviceMap;

// What every loop shares; filled at start-up before the listener starts. Readings reach the
// browsers through the registry, which keeps each device's last one.
struct LoopContext {
  deviceMap* registry = nullptr;
  mqtt::Client* mqtt = nullptr;            // only with --mqtt
  siteplex::GRPC* grpc = nullptr;          // always there; connected only with --siteplex
  OutputQueue* out = nullptr;              // where readings are printed: standard output's queue
  recorder::Recorder* recorder = nullptr;  // only with --record
  // Set-up (Discover, Description, Capabilities) failed for the device on this path, for this
  // reason; the loop closes the transport right after, so that the device is set up again on a
  // fresh opening. In the program: the hot-plug listener's RetryLater.
  std::function<void(const std::string& path, const Failure& why)> setupFailed{};
  // The device on this path is set up (the listener's SetupDone).
  std::function<void(const std::string& path)> setupDone{};

  // The metrics and the service watchdog. Each may be null.
  readings::Sink* sink = nullptr;                // every module's life and readings (the metrics)
  metrics::ReadingFailures* failures = nullptr;  // told of every measurement that failed
  service::Liveness* liveness = nullptr;         // each polling loop beats before its every wait
};

// Starts deviceHandler on a new thread of its own and returns at once (the listener's callback).
void onNewDevice(const LoopContext& ctx, std::shared_ptr<trelbus::Bus> transport);

// The loop; returns when the device is gone, or at once when its model cannot be built, after
// closing the transport.
void deviceHandler(const LoopContext& ctx, std::shared_ptr<trelbus::Bus> transport);

}  // namespace tervano::app
