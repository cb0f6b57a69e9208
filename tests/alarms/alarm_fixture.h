// Test helpers for the alarms: module records as a polling loop builds them, readings at chosen
// times, and a notifier that writes down every event it is handed.
#pragma once

#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "exports/alarms/notifier.h"
#include "readings/reading.h"

namespace tervano::alarms::test {

// 2026-12-16T08:00:00Z: the readings' times count from here.
inline const WallTime kT0 = WallTime(std::chrono::seconds(1797408000));

// Takes fractions too: at(1.5) is 08:00:01.5. The cast cuts off whatever is finer than WallTime's
// tick.
inline WallTime at(double seconds) {
  return kT0 + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
}

struct ChannelSpec {
  std::string name;
  std::string unit = "";
  std::string format = "%g";
};

inline readings::DevicePtr makeModule(std::uint32_t serial, std::string name,
                                      std::vector<ChannelSpec> channels) {
  auto d = std::make_shared<readings::DeviceRecord>();
  d->serial = serial;
  d->name = std::move(name);
  d->described = true;
  // Channel numbers count from 1, so channels[0] is the one a rule addresses as "4711/1".
  for (std::size_t i = 0; i < channels.size(); ++i)
    d->channels.push_back(
        {static_cast<std::uint8_t>(i + 1), channels[i].name, channels[i].unit, channels[i].format});
  return d;
}

inline readings::ReadingPtr makeReading(const readings::DevicePtr& d, double seconds,
                                        std::vector<float> values) {
  auto r = std::make_shared<readings::Reading>();
  r->device = d;
  r->time = at(seconds);
  r->values = std::move(values);
  return r;
}

// The inverse of at(): at(2) gives "2" and at(0.5) gives "0.5". "%g" keeps six significant digits.
inline std::string seconds(WallTime t) {
  const double s = std::chrono::duration<double>(t - kT0).count();
  return strprintf("%g", s);
}

// "fired 4711/1 30.4 @1", "cleared ...", "repeat ... since 0", "left 4711/1 31 since 0",
// "appeared 4711 1 2:active", "gone 4711". Values as floats' shortest "%g".
inline std::string describe(const AlarmEvent& e) {
  const ModuleAlarms& m = *e.module;
  using K = AlarmEvent::Kind;
  // These two kinds concern the module as a whole, so they return before e.instance, e.value or a
  // time is looked at.
  if (e.kind == K::Appeared || e.kind == K::Gone) {
    std::string s = strprintf("%s %u", e.kind == K::Appeared ? "appeared" : "gone", m.device->serial);
    if (e.kind == K::Appeared) {
      for (const Instance& i : m.instances)
        s += strprintf(" %u%s", static_cast<unsigned>(i.channel), i.activeAtStart ? ":active" : "");
    }
    return s;
  }
  const char* word = e.kind == K::Fired      ? "fired"
                     : e.kind == K::Repeated ? "repeat"
                     : e.kind == K::Cleared  ? "cleared"
                                             : "left";
  std::string s =
      strprintf("%s %u/%u %g", word, m.device->serial, static_cast<unsigned>(m.instances[e.instance].channel),
                static_cast<double>(e.value));
  if (e.kind != K::LeftActive) s += " @" + seconds(e.time);
  if (e.kind == K::Repeated || e.kind == K::LeftActive) s += " since " + seconds(e.since);
  // The rule's text is added only where several rules could be meant; tests with a single rule
  // compare the shorter form.
  if (m.rules->size() > 1) s += " [" + m.ruleOf(e.instance).text + "]";
  return s;
}

class RecordingNotifier final : public Notifier {
 public:
  // With a gate, every event waits for it to open before it is written down.
  explicit RecordingNotifier(std::size_t capacity = kQueueCapacity, std::shared_future<void> gate = {})
      : Notifier("alarms test", capacity), gate_(std::move(gate)) {
    // Started here and not in the base class: the worker calls handle(), which needs this class's
    // override and its members to be complete.
    startWorker();
  }
  // The worker has to end before gate_, mu_ and events_ are destroyed, because handle() uses all
  // three. The base destructor would run too late for that.
  ~RecordingNotifier() override { stopWorker(); }

  std::vector<std::string> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard lk(mu_);
    return events_.size();
  }

 private:
  void handle(const AlarmEvent& e) override {
    // Waits before taking mu_, so events() and count() still answer while the gate is closed. A
    // default-constructed shared_future has no state to wait on, hence the valid() test.
    if (gate_.valid()) gate_.wait();
    std::lock_guard lk(mu_);
    events_.push_back(describe(e));
  }

  const std::shared_future<void> gate_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace tervano::alarms::test
