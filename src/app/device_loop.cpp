#include "app/device_loop.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/schedule.h"
#include "base/log.h"
#include "readings/device_record.h"
#include "service/liveness.h"
#include "trelbus/trelbus.h"
#include "trelbus/treldevice/treldevice.h"

namespace tervano::app {
namespace {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// Value positions are 8-bit, like the channel numbers they become.
constexpr std::size_t kMaxValues = 255;

// Runs the clean-up however the loop is left.
template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

class Loop {
 public:
  Loop(const LoopContext& ctx, std::shared_ptr<trelbus::Trelbus> link,
       std::shared_ptr<const treldevice::TrelDevice> model)
      : ctx_(ctx), link_(std::move(link)), model_(std::move(model)) {}

  void run() {
    record_ = readings::MakeDeviceRecord(*model_);
    LOG_DEBUG("%s", model_->String().c_str());
    ctx_.sinks->DeviceAppeared(record_);
    std::unique_ptr<service::Liveness::Heartbeat> beat;

    const auto conversion = model_->ConversionTime();
    const auto period = schedulePeriod(conversion, model_->PauseTime());
    const auto delay = readDelay(conversion);
    nextTick_ = Clock::now() + period;
    if (ctx_.liveness) beat = ctx_.liveness->Register(strprintf("device %u", model_->Serial), nextTick_);

    OnExit cleanup{[&] {
      LOG_DEBUG("[%u] disconnected", model_->Serial);
      ctx_.sinks->DeviceGone(record_);
    }};

    // The read follows the trigger's hand-over by the conversion time and its margin, as on every
    // tick: a trigger that took a while to write must not shorten the device's conversion.
    readingTime_ = WallClock::now();
    if (auto err = link_->Trigger()) {
      LOG_DEBUG("[%u] trigger failed", model_->Serial);
      failed();
    } else {
      readAt_ = Clock::now() + delay;
    }

    for (;;) {
      // Wait for the first of: the read timer, the ticker, the disconnect notice. When the read
      // and a tick fall due together the read goes first, so a tick never pushes back a read
      // whose time has already come.
      const auto wake = readAt_ ? std::min(*readAt_, nextTick_) : nextTick_;
      if (beat) beat->Beat(wake);
      if (link_->Disconnected.recvUntil(wake)) break;
      const auto now = Clock::now();
      if (readAt_ && *readAt_ <= now) {
        readAt_.reset();
        readStep();
      } else if (nextTick_ <= now) {
        readingTime_ = WallClock::now();
        // The ticker keeps no backlog: ticks that fell due while the loop was busy are dropped.
        while (nextTick_ <= now) nextTick_ += period;
        if (auto err = link_->Trigger()) {
          LOG_DEBUG("[%u] trigger failed", model_->Serial);
          failed();
        } else {
          readAt_ = Clock::now() + delay;
        }
      }
    }
    LOG_DEBUG("[%u] bus disconnected", model_->Serial);
  }

 private:
  void readStep() {
    auto data = link_->ReadCurrentData(false);
    if (!data) {
      LOG_DEBUG("reading current data failed");
      failed();
      return;
    }
    auto reading = std::make_shared<readings::Reading>();
    reading->device = record_;
    reading->time = readingTime_;
    reading->counter = data->Counter;
    const auto& values = data->Value;
    reading->values.assign(values.begin(), values.begin() + std::min(values.size(), kMaxValues));
    ctx_.sinks->NewReading(reading);
  }

  const LoopContext& ctx_;
  std::shared_ptr<trelbus::Trelbus> link_;
  std::shared_ptr<const treldevice::TrelDevice> model_;
  // A trigger or a read that got no usable answer: no reading for this tick.
  void failed() {
    if (ctx_.failures) ctx_.failures->ReadingFailed(record_);
  }

  readings::DevicePtr record_;  // what the sinks know of this loop's module
  Clock::time_point nextTick_;
  std::optional<Clock::time_point> readAt_;
  WallClock::time_point readingTime_;
};

}  // namespace

void deviceHandler(const LoopContext& ctx, std::shared_ptr<trelbus::Bus> transport) {
  auto link = trelbus::Trelbus::CreateTrelbus(std::move(transport));
  LOG_DEBUG("%s", link->String().c_str());
  auto model = treldevice::TrelDevice::CreateTrelDevice(link);
  if (!model) {
    // A device that refuses while it starts, or one late answer, must not leave it unread until
    // it is re-plugged: it is closed and set up again on a fresh opening. Reported before the
    // close, so that the listener holds the path back before it is free to be opened.
    if (ctx.setupFailed) ctx.setupFailed(link->Path(), model.error());
    link->Disconnect();
    return;
  }
  if (ctx.setupDone) ctx.setupDone(link->Path());
  Loop(ctx, link, *model).run();
}

void onNewDevice(const LoopContext& ctx, std::shared_ptr<trelbus::Bus> transport) {
  // Loops are never joined: they end with their device or with the process.
  std::thread([&ctx, transport = std::move(transport)]() mutable {
    deviceHandler(ctx, std::move(transport));
  }).detach();
}

}  // namespace tervano::app
