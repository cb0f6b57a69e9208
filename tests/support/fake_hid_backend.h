// FakeHidBackend: a scriptable HID backend for the transport and listener tests and the transport
// benchmark. Devices are plugged in and out by path; every written report goes to the device's
// responder, whose replies become readable after their delay. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "trelbus/usb/hid_seam.h"

namespace tervano::usb::fake {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

struct Reply {
  Bytes data;
  milliseconds delay{1};  // counted from the end of the write
};

// Receives the written report and its index among the device's writes (0 first).
using Responder = std::function<std::vector<Reply>(const Bytes& report, int index)>;

// A 64-byte input report answering with this sequence number, status and payload.
inline Bytes answerReport(uint8_t seq, Bytes payload = {}, uint8_t status = 0) {
  Bytes r(64, 0);
  r[0] = 1;
  r[1] = static_cast<uint8_t>((seq & 3) << 6 | (payload.empty() ? 0 : 0x20) | (status & 0x1f));
  r[2] = static_cast<uint8_t>(payload.size());
  if (!payload.empty()) std::memcpy(r.data() + 3, payload.data(), payload.size());
  return r;
}

// Answers every request with status OK and the request's sequence number after `latency`.
inline Responder echo(milliseconds latency = milliseconds(1)) {
  return [latency](const Bytes& req, int) {
    const uint8_t seq = req.size() > 1 ? req[1] >> 6 : 0;
    return std::vector<Reply>{{answerReport(seq), latency}};
  };
}

struct WriteRecord {
  Bytes data;
  SteadyTime begin, end;
  std::chrono::system_clock::time_point wallBegin, wallEnd;
};

// How a plugged device behaves.
struct DeviceOptions {
  bool openFails = false;
  milliseconds writeDelay{0};
  Responder responder = echo();
};

class FakeHidBackend : public HidBackend {
 public:
  using Options = DeviceOptions;

  static HidDeviceInfo info(std::string path, std::string product = "Qn9", std::string serial = "SER-1",
                            uint16_t vid = 0x0483, uint16_t pid = 0xA364) {
    HidDeviceInfo i;
    i.path = std::move(path);
    i.vendorId = vid;
    i.productId = pid;
    i.releaseNumber = 0x0100;
    i.serialNumber = std::move(serial);
    i.manufacturer = "Tervano Labs";
    i.product = std::move(product);
    i.interfaceNumber = 0;
    return i;
  }

  // Plugs a device in (replacing one unplugged from the same path); listed from the next
  // enumeration on.
  void plug(HidDeviceInfo info, Options opt = {}) {
    std::lock_guard lk(mu_);
    auto d = std::make_shared<Device>();
    d->info = std::move(info);
    d->opt = std::move(opt);
    devices_[d->info.path] = d;
  }

  // The device leaves the enumeration; reads and writes on its open handles fail from now on.
  void unplug(const std::string& path) {
    std::lock_guard lk(mu_);
    auto it = devices_.find(path);
    if (it == devices_.end()) return;
    it->second->gone = true;
    devices_.erase(it);
    cv_.notify_all();
  }

  void setResponder(const std::string& path, Responder r) {
    std::lock_guard lk(mu_);
    devices_.at(path)->opt.responder = std::move(r);
  }
  void setWriteDelay(const std::string& path, milliseconds d) {
    std::lock_guard lk(mu_);
    devices_.at(path)->opt.writeDelay = d;
  }
  void setOpenFails(const std::string& path, bool fails) {
    std::lock_guard lk(mu_);
    devices_.at(path)->opt.openFails = fails;
  }

  // An input report the device sends on its own, readable after `delay`.
  void inject(const std::string& path, Bytes report, milliseconds delay = milliseconds(0)) {
    std::lock_guard lk(mu_);
    auto& d = devices_.at(path);
    d->pending.emplace(std::chrono::steady_clock::now() + delay, std::move(report));
    cv_.notify_all();
  }

  // Opens the device at `path` without the listener, for transport tests.
  HidHandle* openDirect(const std::string& path) { return open(path); }

  std::vector<WriteRecord> writes(const std::string& path) const {
    std::lock_guard lk(mu_);
    return byPath(path)->writes;
  }
  int opens(const std::string& path) const {
    std::lock_guard lk(mu_);
    return byPath(path)->opens;
  }
  int closes(const std::string& path) const {
    std::lock_guard lk(mu_);
    return byPath(path)->closes;
  }
  // Every enumeration takes this long (counted as started at once), to catch a scan in progress.
  void setEnumerateDelay(milliseconds d) {
    std::lock_guard lk(mu_);
    enumerateDelay_ = d;
  }

  int reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }
  int enumerations() const {
    std::lock_guard lk(mu_);
    return enumerations_;
  }

  // HidBackend.
  std::vector<HidDeviceInfo> enumerate(uint16_t vid, uint16_t pid) override {
    std::vector<HidDeviceInfo> out;
    milliseconds delay;
    {
      std::lock_guard lk(mu_);
      ++enumerations_;
      for (const auto& [path, d] : devices_)
        if (d->info.vendorId == vid && d->info.productId == pid) out.push_back(d->info);
      delay = enumerateDelay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return out;
  }

  HidHandle* open(const std::string& path) override {
    std::lock_guard lk(mu_);
    auto it = devices_.find(path);
    if (it == devices_.end() || it->second->opt.openFails) return nullptr;
    ++it->second->opens;
    handles_.push_back(std::make_unique<Handle>(Handle{it->second}));
    return reinterpret_cast<HidHandle*>(handles_.back().get());
  }

  int write(HidHandle* h, const uint8_t* data, size_t len) override {
    const SteadyTime begin = std::chrono::steady_clock::now();
    const auto wallBegin = std::chrono::system_clock::now();
    std::shared_ptr<Device> d;
    milliseconds delay;
    {
      std::lock_guard lk(mu_);
      d = handle(h)->dev;
      if (d->gone) return -1;
      delay = d->opt.writeDelay;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    Bytes report(data, data + len);
    Responder responder;
    int index;
    {
      std::lock_guard lk(mu_);
      index = static_cast<int>(d->writes.size());
      d->writes.push_back(
          {report, begin, std::chrono::steady_clock::now(), wallBegin, std::chrono::system_clock::now()});
      responder = d->opt.responder;
    }
    std::vector<Reply> replies = responder ? responder(report, index) : std::vector<Reply>{};
    std::lock_guard lk(mu_);
    const SteadyTime end = std::chrono::steady_clock::now();
    for (Reply& r : replies) d->pending.emplace(end + r.delay, std::move(r.data));
    cv_.notify_all();
    return static_cast<int>(len);
  }

  int readTimeout(HidHandle* h, uint8_t* data, size_t len, int ms) override {
    std::unique_lock lk(mu_);
    ++reads_;
    if (handle(h)->closed) return -1;
    std::shared_ptr<Device> d = handle(h)->dev;
    const SteadyTime deadline = std::chrono::steady_clock::now() + milliseconds(ms);
    for (;;) {
      if (d->gone) return -1;
      const SteadyTime now = std::chrono::steady_clock::now();
      if (!d->pending.empty() && d->pending.begin()->first <= now) {
        Bytes r = std::move(d->pending.begin()->second);
        d->pending.erase(d->pending.begin());
        const size_t n = std::min(len, r.size());
        std::memcpy(data, r.data(), n);
        return static_cast<int>(n);
      }
      if (now >= deadline) return 0;
      SteadyTime wake = deadline;
      if (!d->pending.empty()) wake = std::min(wake, d->pending.begin()->first);
      cv_.wait_until(lk, wake);
    }
  }

  void close(HidHandle* h) override {
    std::lock_guard lk(mu_);
    Handle* hd = handle(h);
    ++hd->dev->closes;
    hd->closed = true;
  }

  std::string error(HidHandle* h) override {
    if (h == nullptr) return "fake: permission denied";
    return "fake: device gone";
  }

 private:
  struct Device {
    HidDeviceInfo info;
    Options opt;
    bool gone = false;
    std::multimap<SteadyTime, Bytes> pending;  // input reports by the time they become readable
    std::vector<WriteRecord> writes;
    int opens = 0;
    int closes = 0;
  };
  struct Handle {
    std::shared_ptr<Device> dev;
    bool closed = false;
  };

  Handle* handle(HidHandle* h) const { return reinterpret_cast<Handle*>(h); }
  std::shared_ptr<Device> byPath(const std::string& path) const {
    auto it = devices_.find(path);
    if (it != devices_.end()) return it->second;
    for (auto h = handles_.rbegin(); h != handles_.rend(); ++h)
      if ((*h)->dev->info.path == path) return (*h)->dev;  // unplugged since
    static const auto none = std::make_shared<Device>();
    return none;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Device>> devices_;  // plugged in
  std::vector<std::unique_ptr<Handle>> handles_;            // every handle ever opened
  int enumerations_ = 0;
  int reads_ = 0;  // reads started, on any handle
  milliseconds enumerateDelay_{0};
};

}  // namespace tervano::usb::fake
