#include "trelbus/treldevice/fast_mode.h"

#include "base/log.h"
#include "trelbus/treldevice/treldevice.h"

namespace tervano::treldevice {

namespace {

// The device counts 32 000 ticks per second.
constexpr std::chrono::nanoseconds kTick{31250};
// How often a reader waiting for room in Ch looks again; the stop signal ends the wait at once.
constexpr std::chrono::milliseconds kRoomPoll{5};

}  // namespace

trelbus::WallTime sampleTime(trelbus::WallTime requestTime, uint32_t answerTs, uint16_t sampleTs) {
  const auto back = static_cast<uint16_t>(answerTs - sampleTs);
  return requestTime - std::chrono::duration_cast<trelbus::WallTime::duration>(back * kTick);
}

FastMode::FastMode(std::shared_ptr<const TrelDevice> dev) : d(std::move(dev)) {}

FastMode::~FastMode() { Stop(); }

void FastMode::Start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable() || !d || !d->link()) return;
  stopping_ = false;
  thread_ = std::thread([this] { reader(); });
}

void FastMode::Stop() {
  std::lock_guard lk(mu_);
  if (!thread_.joinable()) return;
  stopping_ = true;
  stop.send(true);
  stop.recv();
  thread_.join();
}

void FastMode::acknowledgeStop() {
  stop.recv();
  stop.send(true);
}

bool FastMode::deliver(const std::shared_ptr<const FastModeValue>& v) {
  // The queue offers no wait on two events, so room is looked for between short waits on stop.
  for (;;) {
    if (Ch.trySend(v)) return true;
    if (stop.recvFor(kRoomPoll)) {
      stop.send(true);
      return false;
    }
  }
}

void FastMode::reader() {
  const auto& link = d->link();
  for (;;) {
    auto r = link->ReadNewData(d->NbChannels);
    if (stopping_) {
      acknowledgeStop();
      return;
    }
    if (!r) {
      LOG_ERROR("FastMode: %s", r.error().msg.c_str());
      // Once the transport has closed every request fails at once; asking again would only spin
      // and fill the log. The device that comes back gets a new transport and a new model, so
      // this reader has nothing left to do but wait for Stop.
      if (!link->IsConnected()) {
        acknowledgeStop();
        return;
      }
      continue;
    }
    const auto& block = r->data;
    for (const auto& s : block.Data) {
      auto v = std::make_shared<FastModeValue>();
      v->Time = sampleTime(block.Time, block.Ts, s.Ts);
      v->Value = s.Value;
      if (!deliver(v)) return;
    }
    if (!r->more && stop.recvFor(kIdlePause)) {
      stop.send(true);
      return;
    }
  }
}

}  // namespace tervano::treldevice
