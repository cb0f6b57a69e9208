/*
 * Evaluates the alarm rules against each module's readings and passes the changes to the
 * notifiers. Create turns the configuration into rules and notifiers; DeviceAppeared then resolves
 * the rules to channel slots once, NewReading steps those slots, and DeviceGone drops them. An
 * alarm still active when its module goes moves from live_ to carried_, and the module's next
 * appearance takes it back. The mutex covers just these two maps: events are emitted after it is
 * released, so no notifier's queue is entered with it held.
 */
#include "exports/alarms/alarm_sink.h"

#include <cmath>
#include <limits>
#include <set>

#include "base/log.h"
#include "exports/alarms/command_notifier.h"
#include "exports/alarms/command_words.h"
#include "exports/alarms/desktop_notifier.h"
#include "exports/alarms/log_notifier.h"
#include "exports/alarms/mqtt_notifier.h"
#include "exports/alarms/page_notifier.h"

namespace tervano::alarms {

Result<std::shared_ptr<AlarmSink>> AlarmSink::Create(const AlarmConfig& config) {
  std::vector<Rule> rules;
  std::set<std::string> seen;
  for (const std::string& text : config.rules) {
    // Duplicates are judged by exact text, so two spellings of the same condition stay two rules.
    if (!seen.insert(text).second) continue;
    auto rule = ParseRule(text);
    if (!rule) return Failure{strprintf("alarm rule %s: %s", quote(text).c_str(), rule.error().msg.c_str())};
    rules.push_back(std::move(*rule));
  }
  std::vector<std::shared_ptr<Notifier>> notifiers;
  notifiers.push_back(std::make_shared<LogNotifier>());
  if (config.desktop) notifiers.push_back(std::make_shared<DesktopNotifier>());
  if (!config.onAlarm.empty()) {
    auto words = SplitCommand(config.onAlarm);
    if (!words)
      return Failure{
          strprintf("alarm command %s: %s", quote(config.onAlarm).c_str(), words.error().msg.c_str())};
    notifiers.push_back(std::make_shared<CommandNotifier>(std::move(*words)));
  }
  if (config.mqtt)
    notifiers.push_back(
        std::make_shared<MqttNotifier>(config.mqtt, config.availabilityRoot, config.discoveryPrefix));
  // Held twice: in the list to receive events, and on its own so that PageMessage can ask it for
  // the current message.
  std::shared_ptr<PageNotifier> page;
  if (config.page) {
    page = std::make_shared<PageNotifier>(config.page);
    notifiers.push_back(page);
  }
  return std::make_shared<AlarmSink>(std::move(rules), std::move(notifiers), std::move(page));
}

AlarmSink::AlarmSink(std::vector<Rule> rules, std::vector<std::shared_ptr<Notifier>> notifiers,
                     std::shared_ptr<PageNotifier> page)
    : rules_(std::make_shared<const RuleSet>(std::move(rules))),
      notifiers_(std::move(notifiers)),
      page_(std::move(page)) {}

AlarmSink::~AlarmSink() = default;

void AlarmSink::emit(const AlarmEvent& e) {
  for (const auto& n : notifiers_) n->Push(e);
}

void AlarmSink::DeviceAppeared(const readings::DevicePtr& device) {
  if (rules_->empty()) return;
  auto module = std::make_shared<ModuleAlarms>();
  module->rules = rules_;
  module->device = device;
  for (std::uint32_t r = 0; r < rules_->size(); ++r) {
    const Rule& rule = (*rules_)[r];
    if (rule.serial && *rule.serial != device->serial) continue;
    bool found = false;
    // Channel numbers are 8-bit towards every peer.
    for (std::size_t i = 0; i < device->channels.size() && i < 255; ++i) {
      const readings::ChannelRecord& ch = device->channels[i];
      // channelNumber 0 means that the rule gives a name, and then each channel of that name gets
      // an instance. A number counts from 1, so 3 matches index 2.
      const bool match = rule.channelNumber != 0 ? rule.channelNumber == i + 1 : rule.channelName == ch.name;
      if (!match) continue;
      module->instances.push_back({r, static_cast<std::uint8_t>(i + 1)});
      found = true;
    }
    // A rule for this very module that finds nothing is a mistake worth telling; a rule for every
    // module simply does not apply to modules without the channel.
    if (!found && rule.serial)
      LOG_WARNING("alarm rule %s: module %u has no such channel", quote(rule.text).c_str(), device->serial);
  }
  // Without an entry in live_, this module's readings and its departure return at the look-up and
  // cause no events.
  if (module->instances.empty()) return;

  // Slots are filled in the order of the instances, so index i means the same instance in both,
  // and events carry that index.
  Live live;
  for (const Instance& inst : module->instances)
    live.slots.push_back(
        {&(*rules_)[inst.rule], inst.channel - 1u, {}, std::numeric_limits<float>::quiet_NaN()});
  {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < module->instances.size(); ++i) {
      Instance& inst = module->instances[i];
      // An alarm that was active when the module left resumes without a new Fired event. Keeping
      // lastNotice lets the repeat interval run on through the absence: with a repeat of 10 min, a
      // last notice at 12:00 and a first valid reading at 12:15 that does not clear the alarm,
      // that reading yields Repeated.
      const auto it = carried_.find({inst.rule, device->serial, inst.channel});
      if (it == carried_.end()) continue;
      inst.activeAtStart = true;
      inst.sinceAtStart = it->second.since;
      ChannelState& state = live.slots[i].state;
      state.active = true;
      state.since = it->second.since;
      state.lastNotice = it->second.lastNotice;
      carried_.erase(it);
    }
    // From here on the module is shared as const, so the loop above had to finish its changes to
    // the instances first.
    live.module = module;
    live_[device.get()] = std::move(live);
  }
  emit({.kind = AlarmEvent::Kind::Appeared,
        .module = std::move(module),
        .time = std::chrono::system_clock::now()});
}

void AlarmSink::NewReading(const readings::ReadingPtr& reading) {
  Live* live = nullptr;
  {
    std::lock_guard lk(mu_);
    const auto it = live_.find(reading->device.get());
    if (it == live_.end()) return;
    live = &it->second;
  }
  const std::vector<float>& values = reading->values;
  for (std::size_t i = 0; i < live->slots.size(); ++i) {
    Slot& slot = live->slots[i];
    // A reading may hold fewer values than the record has channels; such a slot keeps its state.
    if (slot.valueIndex >= values.size()) continue;
    const float v = values[slot.valueIndex];
    const Transition t = slot.state.Step(*slot.rule, v, reading->time);
    // Done after Step, so the value that fires an alarm is kept and the one that clears it is not.
    if (slot.state.active && std::isfinite(v)) slot.lastValue = v;
    if (t == Transition::None) continue;
    const auto kind = t == Transition::Fired      ? AlarmEvent::Kind::Fired
                      : t == Transition::Repeated ? AlarmEvent::Kind::Repeated
                                                  : AlarmEvent::Kind::Cleared;
    emit({.kind = kind,
          .module = live->module,
          .instance = static_cast<std::uint32_t>(i),
          .value = v,
          .time = reading->time,
          .since = slot.state.since});
  }
}

void AlarmSink::DeviceGone(const readings::DevicePtr& device) {
  Live live;
  {
    std::lock_guard lk(mu_);
    const auto it = live_.find(device.get());
    if (it == live_.end()) return;
    // Moved out so that the events below can be emitted without the lock; live.module keeps the
    // description alive after the erase.
    live = std::move(it->second);
    live_.erase(it);
    for (std::size_t i = 0; i < live.slots.size(); ++i) {
      const ChannelState& state = live.slots[i].state;
      if (!state.active) continue;
      const Instance& inst = live.module->instances[i];
      // The key holds the serial number, not the record's address, so the alarm is found even if
      // the module returns with a new record.
      carried_[{inst.rule, device->serial, inst.channel}] = {state.since, state.lastNotice};
    }
  }
  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < live.slots.size(); ++i) {
    const Slot& slot = live.slots[i];
    if (!slot.state.active) continue;
    // The value is still NaN when a carried alarm saw no finite reading before the module left
    // again.
    emit({.kind = AlarmEvent::Kind::LeftActive,
          .module = live.module,
          .instance = static_cast<std::uint32_t>(i),
          .value = slot.lastValue,
          .time = now,
          .since = slot.state.since});
  }
  emit({.kind = AlarmEvent::Kind::Gone, .module = live.module, .time = now});
}

void AlarmSink::Stop(std::chrono::steady_clock::time_point deadline) {
  // The deadline is a point in time shared by the notifiers: what one of them uses up is gone for
  // the next.
  for (const auto& n : notifiers_) n->Stop(deadline);
}

std::string AlarmSink::PageMessage() const { return page_ ? page_->Message() : std::string(); }

void AlarmSink::WithPageMessage(const std::function<void(const std::string& message)>& f) const {
  if (page_) page_->WithMessage(f);
}

}  // namespace tervano::alarms
