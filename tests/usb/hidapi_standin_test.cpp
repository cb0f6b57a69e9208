// The whole device path as it runs with hardware: the real hidapi backend, listener, transport,
// link and device model, over the stand-in hidapi library (tests/support/fake_hidapi) whose
// simulated modules answer at once, with jitter, and beside a busy host. Every reading a module
// hands to the host must reach the command that asked for it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hidapi.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/cpu_hog.h"
#include "support/recording_sink.h"
#include "trelbus/trelbus.h"
#include "trelbus/treldevice/treldevice.h"
#include "trelbus/usb/hidapi_backend.h"
#include "trelbus/usb/hotplug_listener.h"

namespace tervano::usb {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;
using Transport = std::shared_ptr<TrelbusUsb>;

constexpr int kModules = 4;
constexpr int kRounds = 250;  // Trigger and ReadCurrentData per module and configuration

std::string standInPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&hid_init), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// Readings the stand-in handed to the host, per serial, from its tally file.
std::map<uint32_t, int> tallied(const std::string& path) {
  std::map<uint32_t, int> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    double at;
    uint32_t serial;
    if (fields >> at >> serial) ++out[serial];
  }
  return out;
}

struct Config {
  const char* name;
  const char* timing;  // scenario keys of every module
  bool busyHost;
};

class HidapiStandIn : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tervano-standin-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    hid_exit();
    ::unsetenv("TERVANO_FAKE_HIDAPI");
    ::unsetenv("TERVANO_FAKE_HIDAPI_TALLY");
    std::filesystem::remove_all(dir_);
  }

  // Starts the stand-in with `modules` and returns the backend of the program's own kind.
  std::shared_ptr<HidBackend> start(const std::string& modules) {
    const auto scenario = (dir_ / "modules.txt").string();
    std::ofstream(scenario) << modules;
    tally_ = (dir_ / "tally.txt").string();
    ::setenv("TERVANO_FAKE_HIDAPI", scenario.c_str(), 1);
    ::setenv("TERVANO_FAKE_HIDAPI_TALLY", tally_.c_str(), 1);
    hid_exit();  // the next hid_init reads the environment again
    return std::make_shared<HidapiBackend>();
  }

  std::filesystem::path dir_;
  std::string tally_;
  static inline int counter_ = 0;
};

TEST_P(HidapiStandIn, EveryReadingHandedToTheHostReachesItsCommand) {
  const Config& c = GetParam();
  ASSERT_NE(standInPath().find("fake_hidapi"), std::string::npos)
      << "hidapi comes from " << standInPath() << ", not from the stand-in";
  std::string modules;
  for (int i = 1; i <= kModules; ++i) {
    modules += "device serial=" + std::to_string(7000 + i) + " conversion=1ms pause=1ms " + c.timing + "\n";
    modules += "  channel name=Value unit=V fmt=%0.2f value=ramp(0, 100, 10)\n";
  }
  auto backend = start(modules);
  RecordingSink logs(log::Level::Info);
  std::unique_ptr<testing::CpuHog> hog;
  if (c.busyHost) hog = std::make_unique<testing::CpuHog>();

  auto listener = HotplugListener::CreateHotplugListener(HotplugListener::kVendorId,
                                                         HotplugListener::kProductId, backend);
  auto opened = std::make_shared<Chan<Transport>>(kModules);
  listener->Start([opened](Transport t) { opened->send(std::move(t)); });
  std::vector<Transport> transports;
  for (int i = 0; i < kModules; ++i) {
    auto t = opened->recvFor(10s);
    ASSERT_TRUE(t.has_value()) << "module " << i << " was not opened";
    transports.push_back(*t);
  }
  listener->Stop();

  // Each module on a thread of its own, as the program polls them: set-up, then readings back to back.
  std::vector<std::string> failures(kModules);
  std::vector<int> readings(kModules, 0);
  std::vector<uint32_t> serials(kModules, 0);
  std::vector<std::thread> loops;
  for (int m = 0; m < kModules; ++m) {
    loops.emplace_back([&, m] {
      auto link = trelbus::Trelbus::CreateTrelbus(transports[m]);
      auto model = treldevice::TrelDevice::CreateTrelDevice(link);
      if (!model) {
        failures[m] = "set-up: " + model.error().msg;
        return;
      }
      serials[m] = (*model)->Serial;
      for (int r = 0; r < kRounds && failures[m].empty(); ++r) {
        if (auto err = link->Trigger()) failures[m] = "Trigger: " + err->msg;
        auto reading = link->ReadCurrentData(false);
        if (!reading) failures[m] = "ReadCurrentData: " + reading.error().msg;
        if (reading) ++readings[m];
      }
    });
  }
  for (auto& l : loops) l.join();
  hog.reset();
  for (auto& t : transports) t->Close();
  for (auto& t : transports)
    for (int i = 0; i < 100 && t->IsOpen(); ++i) std::this_thread::sleep_for(10ms);

  for (int m = 0; m < kModules; ++m) EXPECT_EQ(failures[m], "") << "module " << m;
  EXPECT_EQ(logs.count("rx timeout"), 0) << logs.text().substr(0, 3000);
  const auto handed = tallied(tally_);
  for (int m = 0; m < kModules; ++m) {
    EXPECT_EQ(readings[m], kRounds) << "module " << m;
    EXPECT_EQ(handed.count(serials[m]) ? handed.at(serials[m]) : 0, readings[m])
        << "module " << serials[m] << ": readings handed to the host against readings received";
  }
}

INSTANTIATE_TEST_SUITE_P(FastModules, HidapiStandIn,
                         ::testing::Values(Config{"AtOnce", "latency=0ms", false},
                                           Config{"Jitter", "latency=0ms jitter=3ms", false},
                                           Config{"AtOnceOnABusyHost", "latency=0ms", true},
                                           Config{"JitterOnABusyHost", "latency=0ms jitter=2ms", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tervano::usb
