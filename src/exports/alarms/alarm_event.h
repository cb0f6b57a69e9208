// What the evaluator hands to the notifiers: which rule on which channel of which module did what,
// with the value and the reading's time. An event is copied into every notifier's queue without an
// allocation: it holds the module's immutable description by shared pointer and numbers into it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "exports/alarms/rule.h"
#include "readings/device_record.h"

namespace tervano::alarms {

// The rules of the program, shared read-only by the evaluator and every notifier.
using RuleSet = std::vector<Rule>;
using RuleSetPtr = std::shared_ptr<const RuleSet>;

// One rule on one channel of one module.
struct Instance {
  std::uint32_t rule = 0;      // index into the rule set
  std::uint8_t channel = 0;    // the channel's number, from 1
  bool activeAtStart = false;  // active since before the module went away; its values decide now
  WallTime sinceAtStart{};     // when that alarm fired
};

// Every instance of a module, built when it appears and never changed afterwards.
struct ModuleAlarms {
  RuleSetPtr rules;
  readings::DevicePtr device;
  std::vector<Instance> instances;

  const Rule& ruleOf(std::size_t instance) const { return (*rules)[instances[instance].rule]; }
  // The channel's name as the module gives it; empty for a channel without one.
  const std::string& channelName(std::size_t instance) const;
};
using ModuleAlarmsPtr = std::shared_ptr<const ModuleAlarms>;

struct AlarmEvent {
  enum class Kind : std::uint8_t {
    Appeared,    // the module is there with `module->instances`; some may be active already
    Fired,       // instance: the condition has held long enough
    Repeated,    // instance: still active after the repeat interval
    Cleared,     // instance: back beyond the clear level
    LeftActive,  // instance: the module has gone while this alarm is active; it stays active
    Gone,        // the module has gone (after its LeftActive events)
  };
  Kind kind = Kind::Appeared;
  ModuleAlarmsPtr module;
  std::uint32_t instance = 0;  // for the instance kinds
  float value = 0;             // Fired, Repeated, Cleared: the reading's value; LeftActive: the last one
  WallTime time{};             // the reading's time (Appeared, Gone: the time of the call)
  WallTime since{};            // Fired, Repeated, LeftActive: when the alarm fired
};

// The value as the module displays it (its channel's format), or its shortest text when the module
// gives no format.
std::string ValueText(const ModuleAlarms& module, std::size_t instance, float value);
// The shortest text of a limit or clear level ("30", "29.5").
std::string NumberText(float v);

}  // namespace tervano::alarms
