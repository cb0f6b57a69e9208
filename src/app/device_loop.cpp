#include "app/device_loop.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/registry.h"
#include "app/schedule.h"
#include "base/log.h"
#include "base/output_queue.h"
#include "exports/metrics/reading_failures.h"
#include "exports/mqtt/mqtt_client.h"
#include "exports/recorder/recorder.h"
#include "exports/siteplex/events_stream.h"
#include "exports/siteplex/grpc_client.h"
#include "readings/sink.h"
#include "service/liveness.h"
#include "trelbus/trelbus.h"
#include "trelbus/treldevice/treldevice.h"

namespace tervano::app {
namespace {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// What the MQTT publisher announces of a module: its announcement text and, for home automation,
// its described channels.
mqtt::Module mqttModule(const treldevice::TrelDevice& model) {
  mqtt::Module m{model.Serial, model.Name, model.SwVersString(), model.MarshalJSON().value_or(""), {}};
  for (unsigned i = 0; i < model.NbChannels; ++i) {
    const auto ch = static_cast<uint8_t>(i);
    m.channels.push_back({model.ChName(ch), model.ChUnit(ch)});
  }
  return m;
}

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
    entry_ = std::make_shared<device>(device{model_});
    ctx_.registry->AddDevice(entry_);
    if (ctx_.grpc) stream_ = ctx_.grpc->CreateEventsStream(model_);
    LOG_DEBUG("%s", model_->String().c_str());
    if (ctx_.mqtt) ctx_.mqtt->PublishDevice(mqttModule(*model_));
    if (ctx_.recorder) layout_ = recordingLayout();

    const auto conversion = model_->ConversionTime();
    const auto period = schedulePeriod(conversion, model_->PauseTime());
    const auto delay = readDelay(conversion);
    nextTick_ = Clock::now() + period;

    record_ = readings::MakeDeviceRecord(*model_);
    if (ctx_.sink) ctx_.sink->DeviceAppeared(record_);
    std::unique_ptr<service::Liveness::Heartbeat> beat;
    if (ctx_.liveness) beat = ctx_.liveness->Register(strprintf("device %u", model_->Serial), nextTick_);

    OnExit cleanup{[&] {
      LOG_DEBUG("[%u] disconnected", model_->Serial);
      ctx_.registry->RemoveDevice(entry_);
      if (stream_) stream_->Close();
      if (ctx_.mqtt) ctx_.mqtt->DeviceGone(model_->Serial);
      if (ctx_.sink) ctx_.sink->DeviceGone(record_);
    }};

    readAt_ = Clock::now() + delay;
    readingTime_ = WallClock::now();
    if (auto err = link_->Trigger()) {
      LOG_DEBUG("[%u] trigger failed", model_->Serial);
      readAt_.reset();
      readingFailed();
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
          readingFailed();
        } else {
          readAt_ = Clock::now() + delay;
        }
      }
    }
    LOG_DEBUG("[%u] bus disconnected", model_->Serial);
  }

 private:
  void readStep() {
    auto reading = link_->ReadCurrentData(false);
    if (!reading) {
      LOG_DEBUG("reading current data failed");
      readingFailed();
      return;
    }
    const auto& values = reading->Value;
    // Value positions are 8-bit, like the channel numbers they become.
    const size_t count = std::min<size_t>(values.size(), 255);
    struct Shown {
      std::string text, name, unit;
    };
    std::vector<Shown> shown;
    shown.reserve(count);
    // Device texts are put together, not printed with %s, which would cut them at a zero byte.
    std::string lines =
        model_->Name + strprintf(" / %u (%u): \n", model_->Serial, static_cast<unsigned>(reading->Counter));
    for (size_t i = 0; i < count; ++i) {
      const auto idx = static_cast<uint8_t>(i);
      const Shown& v = shown.emplace_back(
          Shown{model_->FmtChValue(idx, values[i]), model_->ChName(idx), model_->ChUnit(idx)});
      lines += "- " + v.name + ": " + v.text + " " + v.unit + "\n";
    }
    // The whole reading is one text for standard output's queue, so that no log line and no other
    // device's reading lands between its lines; the queue never waits for the reader.
    if (ctx_.out) ctx_.out->push(std::move(lines));
    if (stream_) stream_->SendData(readingTime_, values);
    if (ctx_.recorder) ctx_.recorder->Record(layout_, readingTime_, reading->Counter, values);

    rtData rt{model_->Serial, {}};
    for (size_t i = 0; i < count; ++i) {
      rt.Values[static_cast<uint8_t>(i + 1)] = {rtDataValues{values[i], readingTime_}};
      if (ctx_.mqtt)
        ctx_.mqtt->PublishValue(model_->Serial, shown[i].name, shown[i].text, shown[i].unit, readingTime_);
    }

    // Through the registry, which keeps it as the last reading for browsers that connect later.
    ctx_.registry->PublishReading(entry_, rt);

    if (ctx_.sink) {
      auto r = std::make_shared<readings::Reading>();
      r->device = record_;
      r->time = readingTime_;
      r->counter = reading->Counter;
      r->values.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
      ctx_.sink->NewReading(std::move(r));
    }
  }

  void readingFailed() {
    if (ctx_.failures) ctx_.failures->ReadingFailed(record_);
  }

  // The model's channels as the recording's header names them. A value beyond them (a reading with
  // more values than described channels) has no column and is not recorded.
  std::shared_ptr<const recorder::Layout> recordingLayout() const {
    std::vector<recorder::Column> columns;
    for (unsigned i = 0; i < model_->NbChannels; ++i) {
      const auto idx = static_cast<uint8_t>(i);
      columns.push_back({model_->ChName(idx), model_->ChUnit(idx)});
    }
    return std::make_shared<const recorder::Layout>(model_->Serial, columns);
  }

  const LoopContext& ctx_;
  std::shared_ptr<trelbus::Trelbus> link_;
  std::shared_ptr<const treldevice::TrelDevice> model_;
  std::shared_ptr<device> entry_;  // the registry entry of this loop's device
  readings::DevicePtr record_;     // what the sinks know of it
  std::unique_ptr<siteplex::EventsStream> stream_;
  std::shared_ptr<const recorder::Layout> layout_;  // only with a recorder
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
