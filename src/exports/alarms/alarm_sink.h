// AlarmSink: the evaluator of the --alarm rules, a sink of readings. When a module appears it finds
// every (rule, channel) the rules name on it once; each reading then steps those channel states on
// the polling loop's own thread (a comparison each: no allocation, no look-up by name) and hands
// every change to the notifiers' queues. Each (rule, module, channel) is evaluated on its own.
//
// A module that goes away while an alarm of it is active leaves the alarm active ("module gone")
// until the module is back and its values decide; the state is found again by serial number,
// rule and channel number.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "exports/alarms/alarm_event.h"
#include "exports/alarms/channel_state.h"
#include "exports/alarms/notifier.h"
#include "exports/alarms/rule.h"
#include "readings/sink.h"

namespace tervano::alarms {

class PageNotifier;

// Publishes one retained MQTT message; called on the MQTT notifier's thread, may wait.
using MqttOutlet = std::function<void(const std::string& topic, const std::string& payload)>;
// Sends one text to every browser; called on the page notifier's thread, may wait.
using PageOutlet = std::function<void(const std::string& message)>;

// What the program's options ask of the alarms.
struct AlarmConfig {
  std::vector<std::string> rules;  // the --alarm texts, in order; a rule given twice counts once
  std::string onAlarm;             // --on-alarm; empty: no command
  bool desktop = true;             // desktop notifications where a session bus and a service exist
  MqttOutlet mqtt;                 // empty: no MQTT states
  std::string availabilityRoot;    // with mqtt: the root of the availability topics
  std::string discoveryPrefix;     // with mqtt: the discovery prefix; empty: no discovery configs
  PageOutlet page;                 // empty: nothing for the page
};

class AlarmSink final : public readings::Sink {
 public:
  // The sink with the log notifier and one notifier per channel the configuration asks for. A
  // rule or command that does not parse is refused with what is wrong and the rule's text (the
  // command line has checked them already).
  static Result<std::shared_ptr<AlarmSink>> Create(const AlarmConfig& config);

  // The rules and the notifiers that get every event; `page` (may be null) answers PageMessage().
  AlarmSink(std::vector<Rule> rules, std::vector<std::shared_ptr<Notifier>> notifiers,
            std::shared_ptr<PageNotifier> page = nullptr);
  ~AlarmSink() override;

  void DeviceAppeared(const readings::DevicePtr& device) override;
  // Never allocates and never waits beyond a look-up under a lock held for nothing else.
  void NewReading(const readings::ReadingPtr& reading) override;
  void DeviceGone(const readings::DevicePtr& device) override;
  // Stops every notifier in turn: each tells what is queued until `deadline`.
  void Stop(std::chrono::steady_clock::time_point deadline) override;

  // The current "alarms" message; empty without a page notifier. Any thread.
  std::string PageMessage() const;
  // For a browser's greeting: calls `f` with the current message while no newer one can be
  // broadcast (PageNotifier::WithMessage); does nothing without a page notifier.
  void WithPageMessage(const std::function<void(const std::string& message)>& f) const;

  const RuleSet& rules() const { return *rules_; }

 private:
  // What one reading steps for one instance, side by side in one array so that the loop over a
  // module's instances reads memory in order.
  struct Slot {
    const Rule* rule;
    std::size_t valueIndex;  // the channel's index in a reading's values
    ChannelState state;
    float lastValue;  // the last valid value while active (for "module gone")
  };
  struct Live {
    ModuleAlarmsPtr module;
    std::vector<Slot> slots;  // one per instance; the module's loop thread only
  };
  struct Carried {
    WallTime since, lastNotice;
  };
  using CarriedKey = std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>;  // rule, serial, channel

  void emit(const AlarmEvent& e);

  const RuleSetPtr rules_;
  const std::vector<std::shared_ptr<Notifier>> notifiers_;
  const std::shared_ptr<PageNotifier> page_;
  std::mutex mu_;
  // Modules with at least one instance, by record. Nodes never move, so a loop keeps using its
  // entry after the look-up while others are added; only its own loop removes it. Guarded by mu_.
  std::unordered_map<const readings::DeviceRecord*, Live> live_;
  std::map<CarriedKey, Carried> carried_;  // active alarms of modules that are gone; guarded by mu_
};

}  // namespace tervano::alarms
