// Set-up time of one device: from the listener handing over a new transport to the device model
// being built (Discover, the chunked Description, Capabilities and its chunked block), for a
// simulated 4-channel device answering like a full-speed USB device (about 1 ms per answer).
//
//   bench_setup [rounds]     prints min / median / max in milliseconds
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/chan.h"
#include "base/log.h"
#include "sim/simulator.h"
#include "trelbus/treldevice/treldevice.h"
#include "trelbus/usb/hotplug_listener.h"

using namespace tervano;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  // Every re-plug logs its unplug at error level; only the figures matter here.
  log::setLevel(std::getenv("BENCH_DEBUG") ? log::Level::Debug : log::Level::Fatal);
  auto sim = std::make_shared<sim::Simulator>();
  sim::DeviceSpec spec;
  spec.serial = 4711;
  spec.name = "Bench Quad";
  for (const char* n : {"Voltage", "Current", "Power", "Temperature"})
    spec.channels.push_back({"c", n, "V", "%0.2f"});
  auto id = sim->plug(spec);
  if (!id) {
    std::fprintf(stderr, "plug: %s\n", id.error().msg.c_str());
    return 1;
  }

  Chan<std::pair<Clock::time_point, std::shared_ptr<usb::TrelbusUsb>>> handed(16);
  auto listener = usb::HotplugListener::CreateHotplugListener(usb::HotplugListener::kVendorId,
                                                              usb::HotplugListener::kProductId, sim);
  listener->Start([&](std::shared_ptr<usb::TrelbusUsb> t) { handed.send({Clock::now(), std::move(t)}); });

  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto next = handed.recvFor(std::chrono::seconds(5));
    if (!next) {
      std::fprintf(stderr, "no device handed over\n");
      return 1;
    }
    auto& [attached, transport] = *next;
    auto model = treldevice::TrelDevice::CreateTrelDevice(trelbus::Trelbus::CreateTrelbus(transport));
    if (!model) {
      std::fprintf(stderr, "model not built: %s\n", model.error().msg.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - attached).count());
    (void)sim->unplug(*id);  // a new attach, on a new path, for the next round
    (void)sim->replug(*id);
  }
  listener->Stop();
  std::sort(ms.begin(), ms.end());
  std::printf("set-up of a 4-channel device over %zu attaches: min %.2f ms, median %.2f ms, max %.2f ms\n",
              ms.size(), ms.front(), ms[ms.size() / 2], ms.back());
  std::fflush(stdout);
  std::_Exit(0);  // the transports' workers are never joined
}
