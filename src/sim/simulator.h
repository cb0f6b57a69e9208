// Simulator: the HID seam without USB. It emulates measuring devices that can be plugged in and
// out over time and answer the bus protocol with 64-byte input reports, so that the transport,
// listener, link, commands, device model and polling loop run unchanged on top of it.
//
// Every simulated path starts with "sim:" and every simulated device names itself "SIM ...",
// so that demo data is never taken for a measurement.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "sim/device_emulator.h"
#include "sim/device_spec.h"
#include "sim/fault.h"
#include "trelbus/usb/hid_seam.h"

namespace tervano::sim {

struct Scenario;

using DeviceId = int;

// True for the paths this simulator hands out ("sim:0001:0003:00").
bool IsSimulatedPath(std::string_view path);

class Simulator : public usb::HidBackend {
 public:
  using Clock = std::chrono::steady_clock;

  Simulator();
  // Stops the timeline thread and lets closes that hang (hang-on-close) return. Handles still
  // open become invalid: destroy the simulator only after every transport on it has closed (the
  // program keeps it until the process ends).
  ~Simulator() override;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // --- HidBackend; every call is safe from any thread. -------------------------------------
  // Plugged devices with these ids (0 and 0: all), in plug order.
  std::vector<usb::HidDeviceInfo> enumerate(uint16_t vid, uint16_t pid) override;
  // nullptr when the path is not plugged, is already open (the interface is claimed), or an
  // open fault acts; error(nullptr) then tells why.
  usb::HidHandle* open(const std::string& path) override;
  // The device answers after its latency. Returns len, or -1 once the device is unplugged or
  // the report is empty or longer than 64 bytes.
  int write(usb::HidHandle* dev, const uint8_t* data, size_t len) override;
  // Waits up to ms (negative: without limit) for the next input report. Returns its length
  // (at most len), 0 on time-out, -1 once the device is unplugged (a waiting read wakes at once).
  int readTimeout(usb::HidHandle* dev, uint8_t* data, size_t len, int ms) override;
  // Releases the handle; a read waiting on it on another thread returns -1. With a hang-on-close
  // fault acting, it then does not return until the simulator is destroyed.
  void close(usb::HidHandle* dev) override;
  std::string error(usb::HidHandle* dev) override;

  // --- Devices. -------------------------------------------------------------------------------
  // Adds a device without plugging it in. Fails when the device cannot be simulated or its
  // serial is already taken.
  Result<DeviceId> add(DeviceSpec spec);
  // add, then plug in.
  Result<DeviceId> plug(DeviceSpec spec);
  // Plugs an added or unplugged device in: it powers on and gets a new path, as a real device
  // gets a new bus address on every attach.
  Error replug(DeviceId id);
  // Pulls the device: its reads fail, it leaves the enumeration, its unread answers are lost.
  Error unplug(DeviceId id);

  std::optional<DeviceId> findBySerial(uint32_t serial) const;
  bool isPlugged(DeviceId id) const;
  // The current path; nullopt while unplugged.
  std::optional<std::string> pathOf(DeviceId id) const;
  std::vector<DeviceId> devices() const;

  // Faults stay across re-plugs until cleared.
  Error addFault(DeviceId id, FaultRule rule);
  Error clearFaults(DeviceId id);

  // Adds the scenario's devices, applies their initial faults, plugs in those marked plugged
  // and starts the timeline (relative to now). Fails without changing anything when a serial is
  // already taken.
  Error start(const Scenario& scenario);

  // Runs `action` on the timeline thread `after` from now. Actions run one at a time, without
  // any simulator lock held.
  void schedule(Clock::duration after, std::function<void()> action);

  // One input report as a read hands it to the host: the device's serial, the command of the
  // request it answers, and its bytes (valid during the call only).
  struct Delivery {
    uint32_t serial = 0;
    int cmd = 0;
    std::span<const uint8_t> report;
  };
  // Called for every report a read returns, on the reading thread with the simulator's lock
  // held: it must not call into the simulator. Lets a test count what the host was given, to
  // hold it against what the host made of it. Set it before the first read.
  void onDelivery(std::function<void(const Delivery&)> observer);

 private:
  struct PendingReport {
    Clock::time_point due;
    Bytes report;
    int cmd = 0;  // of the request it answers
  };
  // One attach of a device: a path, and the input reports on their way to the host.
  struct Attachment {
    DeviceId id = 0;
    std::string path;
    bool gone = false;  // unplugged
    bool open = false;  // claimed by a handle
    std::deque<PendingReport> inbox;
    Clock::time_point busyUntil;  // the device answers one request after the other
    std::condition_variable cv;   // signalled on a new report, unplug and close
  };
  struct Handle {
    std::shared_ptr<Attachment> att;
    bool closed = false;
    std::string lastError;
  };
  struct Device {
    DeviceEmulator fw;
    std::shared_ptr<Attachment> attached;  // null while unplugged
  };

  std::shared_ptr<Handle> handleLocked(usb::HidHandle* dev);
  void scheduleAt(Clock::time_point when, std::function<void()> action);
  void runTimeline();

  // mu_ guards everything below up to timelineMu_. Lock order: timelineMu_ is never held while
  // taking mu_ (timeline actions run with no lock held).
  mutable std::mutex mu_;
  std::map<DeviceId, Device> devices_;
  // Keys are the addresses handed out as HidHandle*; a handle stays alive in a waiting read
  // through its shared_ptr even after close.
  std::unordered_map<const void*, std::shared_ptr<Handle>> handles_;
  DeviceId nextId_ = 1;
  unsigned nextAddress_ = 1;
  std::string lastOpenError_;
  std::function<void(const Delivery&)> onDelivery_;
  std::condition_variable hangCv_;  // wakes hanging closes when the simulator ends
  bool ending_ = false;
  int hanging_ = 0;  // closes that hang now

  std::mutex timelineMu_;
  std::condition_variable timelineCv_;
  std::multimap<Clock::time_point, std::function<void()>> timeline_;
  bool stopping_ = false;
  std::thread timelineThread_;  // started by the first schedule()
};

}  // namespace tervano::sim
