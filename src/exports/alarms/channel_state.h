// ChannelState: where one rule stands on one channel of one module, and the step that one reading
// takes it. Times are the readings' own, so that the hold time and the repeat interval follow the
// module's clock of readings, not the moment a thread got to them.
#pragma once

#include <cmath>
#include <cstdint>

#include "base/time_text.h"
#include "exports/alarms/rule.h"

namespace tervano::alarms {

enum class Transition : std::uint8_t { None, Fired, Repeated, Cleared };

struct ChannelState {
  bool active = false;
  bool holding = false;  // inactive, and the condition has held since holdStart
  WallTime holdStart{};
  WallTime since{};       // active: when it fired
  WallTime lastNotice{};  // active: when it fired or last repeated

  // One reading's value at time `t`. NaN and infinities change nothing: they neither fire, clear,
  // repeat, nor end a hold. A clock that steps back restarts the hold and the repeat interval from
  // the earlier time instead of waiting for the clock to catch up. Never allocates.
  Transition Step(const Rule& rule, float value, WallTime t);
};

// In the header: it runs for every instance of every reading, and inlined into the loop over a
// module's instances it costs a few comparisons.
inline Transition ChannelState::Step(const Rule& rule, float value, WallTime t) {
  if (!std::isfinite(value)) return Transition::None;
  if (active) {
    if (rule.Clears(value)) {
      active = false;
      holding = false;
      return Transition::Cleared;
    }
    if (t < lastNotice) lastNotice = t;
    if (rule.repeat.count() > 0 && t - lastNotice >= rule.repeat) {
      lastNotice = t;
      return Transition::Repeated;
    }
    return Transition::None;
  }
  if (!rule.Meets(value)) {
    holding = false;
    return Transition::None;
  }
  if (!holding || t < holdStart) {
    holding = true;
    holdStart = t;
  }
  if (t - holdStart < rule.hold) return Transition::None;
  active = true;
  holding = false;
  since = t;
  lastNotice = t;
  return Transition::Fired;
}

}  // namespace tervano::alarms
