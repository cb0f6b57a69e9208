#include "sim/simulator.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/log.h"
#include "base/strfmt.h"
#include "sim/scenario.h"

namespace tervano::sim {

namespace {

constexpr std::string_view kPathPrefix = "sim:";
// hidapi keeps at most 30 unread input reports per device and drops the oldest beyond that;
// the simulator does the same so that a host that stops reading sees what it would on USB.
constexpr size_t kInboxCap = 30;
constexpr uint16_t kUsagePageVendor = 0xFF00;
constexpr uint16_t kUsage = 0x0001;

// Where a HidHandle* points: the simulator's handle record. HidHandle stays incomplete here,
// so the seam's opaque type is never defined twice in one program.
const void* key(usb::HidHandle* dev) { return static_cast<const void*>(dev); }

}  // namespace

bool IsSimulatedPath(std::string_view path) { return path.substr(0, kPathPrefix.size()) == kPathPrefix; }

Simulator::Simulator() = default;

Simulator::~Simulator() {
  {
    std::lock_guard lk(timelineMu_);
    stopping_ = true;
  }
  timelineCv_.notify_all();
  if (timelineThread_.joinable()) timelineThread_.join();
  std::unique_lock lk(mu_);
  ending_ = true;
  hangCv_.notify_all();
  hangCv_.wait(lk, [&] { return hanging_ == 0; });
}

// --- HidBackend ---------------------------------------------------------------------------------

std::vector<usb::HidDeviceInfo> Simulator::enumerate(uint16_t vid, uint16_t pid) {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, usb::HidDeviceInfo>> found;
  for (const auto& [id, d] : devices_) {
    if (!d.attached) continue;
    const DeviceSpec& s = d.fw.spec();
    if ((vid && s.vendorId != vid) || (pid && s.productId != pid)) continue;
    usb::HidDeviceInfo info;
    info.path = d.attached->path;
    info.vendorId = s.vendorId;
    info.productId = s.productId;
    info.releaseNumber = s.releaseNumber;
    info.serialNumber = s.usbSerialString();
    info.manufacturer = s.manufacturer;
    info.product = s.product;
    info.usagePage = kUsagePageVendor;
    info.usage = kUsage;
    info.interfaceNumber = 0;
    found.emplace_back(info.path, std::move(info));
  }
  // Bus order: by path, which grows with every attach.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
  std::vector<usb::HidDeviceInfo> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

usb::HidHandle* Simulator::open(const std::string& path) {
  std::lock_guard lk(mu_);
  for (auto& [id, d] : devices_) {
    if (!d.attached || d.attached->path != path) continue;
    if (auto why = d.fw.openFault()) {
      lastOpenError_ = *why;
      return nullptr;
    }
    if (d.attached->open) {
      lastOpenError_ = "sim: interface already claimed (busy)";
      return nullptr;
    }
    d.attached->open = true;
    auto h = std::make_shared<Handle>();
    h->att = d.attached;
    auto* raw = reinterpret_cast<usb::HidHandle*>(h.get());
    handles_.emplace(key(raw), std::move(h));
    lastOpenError_.clear();
    return raw;
  }
  lastOpenError_ = strprintf("sim: no device at %s", quote(path).c_str());
  return nullptr;
}

std::shared_ptr<Simulator::Handle> Simulator::handleLocked(usb::HidHandle* dev) {
  auto it = handles_.find(key(dev));
  return it == handles_.end() ? nullptr : it->second;
}

int Simulator::write(usb::HidHandle* dev, const uint8_t* data, size_t len) {
  std::lock_guard lk(mu_);
  auto h = handleLocked(dev);
  if (!h) return -1;
  Attachment& att = *h->att;
  if (att.gone) {
    h->lastError = "sim: device disconnected";
    return -1;
  }
  if (len == 0 || len > kReportSize) {
    h->lastError = strprintf("sim: output report of %zu bytes (1..%zu)", len, kReportSize);
    return -1;
  }
  auto& fw = devices_.at(att.id).fw;
  const auto now = Clock::now();
  auto reply = fw.handle(std::span(data, len), now);
  if (reply) {
    // A busy device finishes the request in hand first, so a late answer delays the next one.
    const auto due = std::max(now, att.busyUntil) + reply->delay;
    att.busyUntil = due;
    if (att.inbox.size() >= kInboxCap) att.inbox.pop_front();
    att.inbox.push_back({due, std::move(reply->report), data[1] & kCtlCmdMask});
    att.cv.notify_all();
  }
  return static_cast<int>(len);
}

int Simulator::readTimeout(usb::HidHandle* dev, uint8_t* data, size_t len, int ms) {
  std::unique_lock lk(mu_);
  auto h = handleLocked(dev);
  if (!h) return -1;
  Attachment& att = *h->att;
  const bool forever = ms < 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
  while (true) {
    if (h->closed) return -1;
    if (att.gone) {
      h->lastError = "sim: device disconnected";
      return -1;
    }
    const auto now = Clock::now();
    if (!att.inbox.empty() && att.inbox.front().due <= now) {
      const PendingReport p = std::move(att.inbox.front());
      att.inbox.pop_front();
      const size_t n = std::min(len, p.report.size());
      std::memcpy(data, p.report.data(), n);
      if (onDelivery_) onDelivery_({devices_.at(att.id).fw.spec().serial, p.cmd, std::span(data, n)});
      return static_cast<int>(n);
    }
    if (!forever && now >= deadline) return 0;
    // Wake for the next report's due time, the caller's deadline, or a notify (new report,
    // unplug, close); never spin.
    auto until = forever ? Clock::time_point::max() : deadline;
    if (!att.inbox.empty()) until = std::min(until, att.inbox.front().due);
    if (until == Clock::time_point::max())
      att.cv.wait(lk);
    else
      att.cv.wait_until(lk, until);
  }
}

void Simulator::close(usb::HidHandle* dev) {
  std::unique_lock lk(mu_);
  auto it = handles_.find(key(dev));
  if (it == handles_.end()) return;
  auto h = it->second;
  handles_.erase(it);
  h->closed = true;
  h->att->open = false;
  h->att->inbox.clear();
  h->att->cv.notify_all();
  auto d = devices_.find(h->att->id);
  if (d == devices_.end() || !d->second.fw.closeHangs()) return;
  // The caller stays here; the simulator itself goes on for everybody else.
  ++hanging_;
  hangCv_.wait(lk, [&] { return ending_; });
  --hanging_;
  hangCv_.notify_all();
}

std::string Simulator::error(usb::HidHandle* dev) {
  std::lock_guard lk(mu_);
  if (!dev) return lastOpenError_;
  auto h = handleLocked(dev);
  return h ? h->lastError : "sim: invalid handle";
}

void Simulator::onDelivery(std::function<void(const Delivery&)> observer) {
  std::lock_guard lk(mu_);
  onDelivery_ = std::move(observer);
}

// --- Devices ------------------------------------------------------------------------------------

Result<DeviceId> Simulator::add(DeviceSpec spec) {
  if (auto err = spec.validate()) return Failure{strprintf("device %u: %s", spec.serial, err->msg.c_str())};
  std::lock_guard lk(mu_);
  for (const auto& [id, d] : devices_)
    if (d.fw.spec().serial == spec.serial)
      return Failure{strprintf("serial %u is already taken", spec.serial)};
  const DeviceId id = nextId_++;
  devices_.emplace(id, Device{DeviceEmulator(std::move(spec), Clock::now()), nullptr});
  return id;
}

Result<DeviceId> Simulator::plug(DeviceSpec spec) {
  auto id = add(std::move(spec));
  if (!id) return id;
  if (auto err = replug(*id)) return *err;
  return id;
}

Error Simulator::replug(DeviceId id) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return makeError(strprintf("no simulated device %d", id));
  Device& d = it->second;
  if (d.attached) return makeError(strprintf("simulated device %d is plugged in already", id));
  d.fw.powerOn(Clock::now());
  d.attached = std::make_shared<Attachment>();
  d.attached->id = id;
  // Bus 1; the device address grows with every attach, as USB hands out a new one each time.
  d.attached->path = strprintf("%.*s%04x:%04x:%02x", static_cast<int>(kPathPrefix.size()), kPathPrefix.data(),
                               1u, nextAddress_++, 0u);
  LOG_DEBUG("sim: plugged %s [%s] at %s", d.fw.spec().displayName().c_str(),
            d.fw.spec().usbSerialString().c_str(), d.attached->path.c_str());
  return std::nullopt;
}

Error Simulator::unplug(DeviceId id) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return makeError(strprintf("no simulated device %d", id));
  Device& d = it->second;
  if (!d.attached) return makeError(strprintf("simulated device %d is not plugged in", id));
  d.attached->gone = true;
  d.attached->inbox.clear();
  d.attached->cv.notify_all();
  LOG_DEBUG("sim: unplugged [%s] from %s", d.fw.spec().usbSerialString().c_str(), d.attached->path.c_str());
  d.attached.reset();
  return std::nullopt;
}

std::optional<DeviceId> Simulator::findBySerial(uint32_t serial) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, d] : devices_)
    if (d.fw.spec().serial == serial) return id;
  return std::nullopt;
}

bool Simulator::isPlugged(DeviceId id) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(id);
  return it != devices_.end() && it->second.attached;
}

std::optional<std::string> Simulator::pathOf(DeviceId id) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end() || !it->second.attached) return std::nullopt;
  return it->second.attached->path;
}

std::vector<DeviceId> Simulator::devices() const {
  std::lock_guard lk(mu_);
  std::vector<DeviceId> ids;
  for (const auto& [id, d] : devices_) ids.push_back(id);
  return ids;
}

Error Simulator::addFault(DeviceId id, FaultRule rule) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return makeError(strprintf("no simulated device %d", id));
  it->second.fw.addFault(rule);
  return std::nullopt;
}

Error Simulator::clearFaults(DeviceId id) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return makeError(strprintf("no simulated device %d", id));
  it->second.fw.clearFaults();
  return std::nullopt;
}

// --- Scenario and timeline ----------------------------------------------------------------------

Error Simulator::start(const Scenario& scenario) {
  {
    std::set<uint32_t> serials;
    for (const auto& sd : scenario.devices) {
      if (findBySerial(sd.spec.serial) || !serials.insert(sd.spec.serial).second)
        return makeError(strprintf("serial %u is already taken", sd.spec.serial));
      if (auto err = sd.spec.validate())
        return makeError(strprintf("device %u: %s", sd.spec.serial, err->msg.c_str()));
    }
  }
  std::vector<DeviceId> ids;
  for (const auto& sd : scenario.devices) {
    auto id = add(sd.spec);
    if (!id) return makeError(id.error().msg);
    for (const auto& f : sd.faults) addFault(*id, f);
    ids.push_back(*id);
  }
  for (size_t i = 0; i < ids.size(); ++i)
    if (scenario.devices[i].plugged) replug(ids[i]);

  auto play = [this](const ScenarioEvent& ev) {
    const auto id = findBySerial(ev.serial);
    if (!id) return;
    Error err;
    switch (ev.action) {
      case ScenarioEvent::Action::Plug:
        err = replug(*id);
        break;
      case ScenarioEvent::Action::Unplug:
        err = unplug(*id);
        break;
      case ScenarioEvent::Action::Replug:
        if (isPlugged(*id)) unplug(*id);
        err = replug(*id);
        break;
      case ScenarioEvent::Action::Fault:
        err = addFault(*id, ev.fault);
        break;
      case ScenarioEvent::Action::Clear:
        err = clearFaults(*id);
        break;
    }
    if (err) LOG_DEBUG("sim: scenario line %d: %s", ev.line, err->msg.c_str());
  };

  if (scenario.events.empty()) return std::nullopt;
  // Each round schedules its events and, when the scenario repeats, the next round. The round
  // function refers to itself weakly; the pending next-round action holds the strong reference.
  auto round = std::make_shared<std::function<void(Clock::time_point)>>();
  *round = [this, events = scenario.events, repeat = scenario.repeat, play,
            weak = std::weak_ptr(round)](Clock::time_point base) {
    for (const auto& ev : events) scheduleAt(base + ev.at, [play, ev] { play(ev); });
    if (!repeat) return;
    if (auto self = weak.lock()) scheduleAt(base + *repeat, [self, next = base + *repeat] { (*self)(next); });
  };
  (*round)(Clock::now());
  return std::nullopt;
}

void Simulator::schedule(Clock::duration after, std::function<void()> action) {
  scheduleAt(Clock::now() + std::max(after, Clock::duration::zero()), std::move(action));
}

void Simulator::scheduleAt(Clock::time_point when, std::function<void()> action) {
  std::lock_guard lk(timelineMu_);
  if (stopping_) return;
  timeline_.emplace(when, std::move(action));
  if (!timelineThread_.joinable()) timelineThread_ = std::thread([this] { runTimeline(); });
  timelineCv_.notify_all();
}

void Simulator::runTimeline() {
  std::unique_lock lk(timelineMu_);
  while (!stopping_) {
    if (timeline_.empty()) {
      timelineCv_.wait(lk);
      continue;
    }
    const auto when = timeline_.begin()->first;
    if (Clock::now() < when) {
      timelineCv_.wait_until(lk, when);
      continue;
    }
    auto action = std::move(timeline_.begin()->second);
    timeline_.erase(timeline_.begin());
    lk.unlock();
    action();
    lk.lock();
  }
}

}  // namespace tervano::sim
