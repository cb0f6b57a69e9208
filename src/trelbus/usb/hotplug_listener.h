// HotplugListener: finds the measuring devices on the USB bus by polling hidapi's enumeration, opens
// each qualifying interface once, wraps it in a TrelbusUsb and hands that to a callback on a
// thread of its own. A transport that closes takes its path out of the table (remove), so the
// device is opened anew when a later scan finds it again. A device whose set-up failed is held
// back for a growing pause before it is opened again (RetryLater).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "trelbus/usb/hid_seam.h"
#include "trelbus/usb/trelbus_usb.h"

namespace tervano::usb {

class HotplugListener : public std::enable_shared_from_this<HotplugListener> {
 public:
  using DeviceCallback = std::function<void(std::shared_ptr<TrelbusUsb>)>;
  // A module that is enumerated but cannot be opened: its path and why (as in the warning).
  struct Inaccessible {
    std::string path;
    std::string reason;
  };
  using InaccessibleCallback = std::function<void(const std::vector<Inaccessible>&)>;

  static constexpr uint16_t kVendorId = 0x0483;
  static constexpr uint16_t kProductId = 0xA364;
  // Exactly this product string (case as written, no blanks) marks a measuring device.
  static constexpr const char* kProduct = "Qn9";
  // Pause between two scans (the scan itself comes on top).
  static constexpr std::chrono::milliseconds kScanInterval{500};
  // After a failed set-up a device is opened again no sooner than this; every further failure in
  // a row doubles the pause, up to kMaxRetryPause. A device that never works then costs one
  // opening and a few requests every half minute.
  static constexpr std::chrono::seconds kFirstRetryPause{1};
  static constexpr std::chrono::seconds kMaxRetryPause{30};

  // backend empty: the process-wide hidBackend().
  static std::shared_ptr<HotplugListener> CreateHotplugListener(uint16_t vid = kVendorId,
                                                                uint16_t pid = kProductId,
                                                                std::shared_ptr<HidBackend> backend = {});
  // Stops the scan thread if it still runs. Open transports keep running.
  ~HotplugListener();
  HotplugListener(const HotplugListener&) = delete;
  HotplugListener& operator=(const HotplugListener&) = delete;

  // Starts the scan thread (the first scan at once) and returns. onNew runs on a new thread per
  // opened device, with a transport whose I/O worker already runs. Once per listener; the
  // thread that calls Start must be the one that calls Stop.
  void Start(DeviceCallback onNew);
  // Returns only after the scan thread has ended: nothing is opened after that. Waits for at
  // most one running scan. Does not close the open transports.
  void Stop();
  // Called on a closing transport's worker thread with that transport's lock held: must not
  // call into that transport nor wait for it. Set it before Start.
  void OnRemove(DeviceCallback cb);
  // Called on the scan thread, with no lock of the listener held, after every scan whose paths
  // of inaccessible modules differ from the scan before: the whole list, sorted by path (empty
  // once the last one is gone or opened). Not called while the list stays empty. Set it before
  // Start.
  void OnInaccessible(InaccessibleCallback cb);

  // Called by a transport's close steps (its lock held): runs the removal callback, then
  // forgets the path. Any thread.
  void remove(TrelbusUsb& transport);

  // The set-up of the device on `path` failed for `reason`; its transport is about to be closed
  // by the caller, after this call, so that the path is held back before it leaves the table.
  // Later scans open it again once the pause is over. The first failure of a path is logged at
  // info level, later ones at debug. Any thread.
  void RetryLater(const std::string& path, const std::string& reason);
  // The device on `path` is set up: a later failure counts as the first again. Any thread.
  void SetupDone(const std::string& path);

  // The paths currently open, sorted. Any thread.
  std::vector<std::string> openPaths() const;

 private:
  struct Tag {};

 public:
  HotplugListener(Tag, uint16_t vid, uint16_t pid, std::shared_ptr<HidBackend> backend);

 private:
  void scanLoop(const DeviceCallback& onNew);
  void scan(const DeviceCallback& onNew);
  void warnInaccessible(const HidDeviceInfo& info, const std::string& why);
  // After a scan: hands the modules it could not open to the callback when their paths changed.
  void reportInaccessible(std::map<std::string, std::string> found);

  // Stop signal and its acknowledgement travel in separate queues, so Stop can never take its
  // own signal for the scan thread's answer.
  Chan<bool> stop_{1};
  Chan<bool> stopped_{1};

  // Lock order: a transport's lock, then mu_ (a closing transport removes its path here); the
  // scan thread never takes a transport's lock while holding mu_.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<TrelbusUsb>> devices_;  // guarded by mu_
  DeviceCallback onRm_;                                         // guarded by mu_
  // Paths whose set-up failed, with the failures in a row and the time before which they stay
  // shut. A path leaves when set-up succeeds or when it is no longer enumerated.
  struct Retry {
    int failures = 0;
    std::chrono::steady_clock::time_point notBefore;
  };
  std::map<std::string, Retry> retry_;  // guarded by mu_

  const uint16_t vid_;
  const uint16_t pid_;
  const std::shared_ptr<HidBackend> backend_;
  std::thread scanThread_;  // Start and Stop only

  InaccessibleCallback onInaccessible_;  // set before Start, then read by the scan thread only

  // Scan thread only: paths already reported as present but not accessible. A path leaves when
  // it is no longer enumerated, so a device that comes back on that path is reported again.
  std::set<std::string> warned_;
  // Scan thread only: the modules found inaccessible by the last scan, by path.
  std::map<std::string, std::string> inaccessible_;
};

}  // namespace tervano::usb
