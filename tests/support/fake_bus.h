// FakeBus: an in-memory Bus for tests above the transport. Records every request as sent (with its
// wire bytes) and answers from a script, or from a handler once the script is used up. Any thread
// may call it; the close callback runs outside its lock, as the real transport's worker does.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "trelbus/bus.h"
#include "trelbus/packet.h"

namespace tervano::trelbus::fake {

// An answer with address 1, the given status and payload; FakeBus fills in the Seq.
inline TrelRxPkg answer(uint8_t status, Bytes data = {}) {
  TrelRxPkg a;
  a.Addr = 1;
  a.Status = status;
  a.Data = std::move(data);
  return a;
}

// The OK answer to one chunk of a chunked fetch: remaining count R (16-bit LE), then the data.
inline TrelRxPkg chunk(uint16_t remaining, const Bytes& data, uint8_t status = 0) {
  Bytes payload{static_cast<uint8_t>(remaining), static_cast<uint8_t>(remaining >> 8)};
  payload.insert(payload.end(), data.begin(), data.end());
  return answer(status, std::move(payload));
}

class FakeBus : public Bus {
 public:
  using Handler = std::function<Result<TrelRxPkg>(const TrelTxPkg&)>;

  explicit FakeBus(std::string path = "fake:0") : path_(std::move(path)) {}

  // Queues one answer (or transport error) for the next request.
  void push(Result<TrelRxPkg> a) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(a));
  }
  // Answers requests once the script is empty; without one those get "rx timeout".
  void setHandler(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  // The write time put into every request's Ts.
  void setWriteTime(WallTime t) {
    std::lock_guard lk(mu_);
    writeTime_ = t;
  }

  std::vector<TrelTxPkg> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<Bytes> wire() const {
    std::lock_guard lk(mu_);
    std::vector<Bytes> out;
    for (const auto& r : requests_) out.push_back(r.Pack());
    return out;
  }
  int openCalls() const {
    std::lock_guard lk(mu_);
    return openCalls_;
  }
  size_t pending() const {
    std::lock_guard lk(mu_);
    return script_.size();
  }

  void Close() override {
    std::function<void()> cb;
    {
      std::lock_guard lk(mu_);
      if (!open_) return;
      open_ = false;
      cb = std::move(onClose_);
      onClose_ = nullptr;
    }
    if (cb) cb();
  }
  bool IsOpen() override {
    std::lock_guard lk(mu_);
    return open_;
  }
  void OnClose(std::function<void()> cb) override {
    std::lock_guard lk(mu_);
    onClose_ = std::move(cb);
  }
  void Open() override {
    std::lock_guard lk(mu_);
    ++openCalls_;
  }
  std::string Path() override { return path_; }

  Result<TrelRxPkg> Transfer(TrelTxPkg& req) override {
    Handler h;
    std::optional<Result<TrelRxPkg>> scripted;
    {
      std::lock_guard lk(mu_);
      if (!open_) return Failure{"hid device closed"};
      req.Ts = writeTime_;
      requests_.push_back(req);
      if (!script_.empty()) {
        scripted.emplace(std::move(script_.front()));
        script_.pop_front();
      } else {
        h = handler_;
      }
    }
    Result<TrelRxPkg> a = scripted ? std::move(*scripted)
                          : h      ? h(req)
                                   : Result<TrelRxPkg>(Failure{"rx timeout"});
    if (a) a->Seq = req.Seq;  // the real transport hands over only the answer that matches
    return a;
  }

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::deque<Result<TrelRxPkg>> script_;
  Handler handler_;
  std::vector<TrelTxPkg> requests_;
  std::function<void()> onClose_;
  WallTime writeTime_{};
  bool open_ = true;
  int openCalls_ = 0;
};

}  // namespace tervano::trelbus::fake
