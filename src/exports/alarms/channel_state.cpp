/*
 * Moves one rule on one channel from inactive through holding to active and back, one reading at a
 * time.
 */
#include "exports/alarms/channel_state.h"

#include <cmath>

namespace tervano::alarms {

Transition ChannelState::Step(const Rule& rule, float value, WallTime t) {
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
  // With a hold of 30 s begun at 12:00:00, a reading at 12:00:29 returns None and one at 12:00:30
  // fires. With a hold of zero the first matching reading fires, since the difference is 0.
  if (t - holdStart < rule.hold) return Transition::None;
  active = true;
  holding = false;
  since = t;
  lastNotice = t;
  return Transition::Fired;
}

}  // namespace tervano::alarms
