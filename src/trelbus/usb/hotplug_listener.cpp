#include "trelbus/usb/hotplug_listener.h"

#include <algorithm>

#include "base/log.h"

namespace tervano::usb {

namespace {

// The process-wide backend is never destroyed, so a non-owning reference is safe to share.
std::shared_ptr<HidBackend> processBackend() {
  return std::shared_ptr<HidBackend>(std::shared_ptr<void>{}, &hidBackend());
}

}  // namespace

std::shared_ptr<HotplugListener> HotplugListener::CreateHotplugListener(uint16_t vid, uint16_t pid,
                                                                        std::shared_ptr<HidBackend> backend) {
  if (!backend) backend = processBackend();
  return std::make_shared<HotplugListener>(Tag{}, vid, pid, std::move(backend));
}

HotplugListener::HotplugListener(Tag, uint16_t vid, uint16_t pid, std::shared_ptr<HidBackend> backend)
    : vid_(vid), pid_(pid), backend_(std::move(backend)) {}

HotplugListener::~HotplugListener() {
  if (scanThread_.joinable()) Stop();
}

void HotplugListener::Start(DeviceCallback onNew) {
  if (scanThread_.joinable()) return;
  LOG_DEBUG("start listener");
  // The scan thread holds no reference to the listener: the destructor stops and joins it.
  scanThread_ = std::thread([this, onNew = std::move(onNew)] { scanLoop(onNew); });
}

void HotplugListener::Stop() {
  LOG_DEBUG("stop listener");
  if (scanThread_.joinable()) {
    stop_.send(true);
    stopped_.recv();
    scanThread_.join();
  }
  LOG_DEBUG("listener stopped");
}

void HotplugListener::OnRemove(DeviceCallback cb) {
  std::lock_guard lk(mu_);
  onRm_ = std::move(cb);
}

void HotplugListener::OnInaccessible(InaccessibleCallback cb) { onInaccessible_ = std::move(cb); }

void HotplugListener::remove(TrelbusUsb& transport) {
  DeviceCallback onRm;
  {
    std::lock_guard lk(mu_);
    onRm = onRm_;
  }
  if (onRm) onRm(transport.shared_from_this());
  std::lock_guard lk(mu_);
  auto it = devices_.find(transport.Path());
  if (it != devices_.end() && it->second.get() == &transport) devices_.erase(it);
}

void HotplugListener::RetryLater(const std::string& path, const std::string& reason) {
  std::string serial;
  int failures;
  std::chrono::seconds pause;
  {
    std::lock_guard lk(mu_);
    if (auto it = devices_.find(path); it != devices_.end()) serial = it->second->Info().serialNumber;
    Retry& r = retry_[path];
    failures = ++r.failures;
    pause = kFirstRetryPause;
    for (int i = 1; i < failures && pause < kMaxRetryPause; ++i) pause *= 2;
    pause = std::min(pause, kMaxRetryPause);
    r.notBefore = std::chrono::steady_clock::now() + pause;
  }
  // Once loudly, then quietly: a device that never works must not fill the log.
  const auto lvl = failures == 1 ? log::Level::Info : log::Level::Debug;
  TERVANO_LOG(lvl, "device %s [%s] could not be set up: %s; next try in %lld s", path.c_str(), serial.c_str(),
              reason.c_str(), static_cast<long long>(pause.count()));
}

void HotplugListener::SetupDone(const std::string& path) {
  std::lock_guard lk(mu_);
  retry_.erase(path);
}

std::vector<std::string> HotplugListener::openPaths() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [path, t] : devices_) out.push_back(path);
  return out;
}

void HotplugListener::scanLoop(const DeviceCallback& onNew) {
  for (;;) {
    if (stop_.tryRecv()) break;
    scan(onNew);
    // The pause doubles as the wait for the stop signal, so Stop need not sit out a whole pause.
    if (stop_.recvFor(kScanInterval)) break;
  }
  stopped_.send(true);
}

void HotplugListener::scan(const DeviceCallback& onNew) {
  std::set<std::string> present;
  std::map<std::string, std::string> inaccessible;
  const auto now = std::chrono::steady_clock::now();
  for (HidDeviceInfo& info : backend_->enumerate(vid_, pid_)) {
    present.insert(info.path);
    {
      std::lock_guard lk(mu_);
      if (devices_.count(info.path) != 0) continue;
      if (auto it = retry_.find(info.path); it != retry_.end() && now < it->second.notBefore) continue;
    }
    // hidapi reads the product string by opening the device; without permission it comes back
    // empty, which is the usual sign of a missing udev rule.
    if (info.product.empty()) {
      warnInaccessible(info, "its product string cannot be read");
      inaccessible.emplace(info.path, "its product string cannot be read");
      continue;
    }
    if (info.product != kProduct) continue;
    HidHandle* dev = backend_->open(info.path);
    if (dev == nullptr) {
      const std::string err = backend_->error(nullptr);
      LOG_DEBUG("error opening device: %s", err.c_str());
      warnInaccessible(info, err);
      inaccessible.emplace(info.path, err);
      continue;
    }
    auto transport = TrelbusUsb::CreateTrelbusUsb(backend_, dev, info, weak_from_this());
    {
      // Entered before the worker starts: a device that fails at once must find its path here.
      std::lock_guard lk(mu_);
      devices_[info.path] = transport;
    }
    transport->runIoWorker();
    LOG_DEBUG("opened: %s", info.String().c_str());
    if (onNew) std::thread(onNew, std::move(transport)).detach();
  }
  std::erase_if(warned_, [&](const std::string& p) { return present.count(p) == 0; });
  {
    // A device that went away starts over when it comes back (on a new path, as a rule).
    std::lock_guard lk(mu_);
    std::erase_if(retry_, [&](const auto& r) { return present.count(r.first) == 0; });
  }
  reportInaccessible(std::move(inaccessible));
}

void HotplugListener::reportInaccessible(std::map<std::string, std::string> found) {
  // Compared by path alone: a reason text that varies from one failed open to the next must not
  // make every scan report the same modules again.
  const bool same = std::equal(found.begin(), found.end(), inaccessible_.begin(), inaccessible_.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; });
  if (same) return;
  inaccessible_ = std::move(found);
  if (!onInaccessible_) return;
  std::vector<Inaccessible> list;
  for (const auto& [path, reason] : inaccessible_) list.push_back({path, reason});
  onInaccessible_(list);
}

void HotplugListener::warnInaccessible(const HidDeviceInfo& info, const std::string& why) {
  if (!warned_.insert(info.path).second) return;
  LOG_WARNING(
      "device %s (%04x:%04x) is present but cannot be opened: %s; install the udev rule "
      "70-tervano.rules (see README)",
      info.path.c_str(), unsigned{info.vendorId}, unsigned{info.productId}, why.c_str());
}

}  // namespace tervano::usb
