#include "base/log_throttle.h"

#include <utility>

namespace tervano::log {

Throttle::Throttle(std::string what, Clock::duration period, std::function<Clock::time_point()> now)
    : what_(std::move(what)), period_(period), now_(std::move(now)) {}

bool Throttle::write(Level level, const char* file, int line, const char* func, std::string_view msg) {
  if (!enabled(level)) return false;
  HeldBack due;
  {
    std::lock_guard lk(mu_);
    const Clock::time_point now = now_();
    if (wroteAny_ && now - lastWritten_ < period_) {
      if (held_.count++ == 0) {
        held_.level = level;
        held_.file = file;
        held_.line = line;
        held_.func = func;
        return true;
      }
      return false;
    }
    wroteAny_ = true;
    lastWritten_ = now;
    due = std::exchange(held_, HeldBack{});
  }
  if (due.count > 0) writeCount(due);
  log::write(level, file, line, func, msg);
  return false;
}

void Throttle::flush() {
  HeldBack due;
  {
    std::lock_guard lk(mu_);
    if (held_.count == 0 || now_() - lastWritten_ < period_) return;
    due = std::exchange(held_, HeldBack{});
  }
  writeCount(due);
}

Throttle::Clock::time_point Throttle::flushDue() const {
  std::lock_guard lk(mu_);
  return lastWritten_ + period_;
}

void Throttle::writeCount(const HeldBack& held) {
  log::write(held.level, held.file, held.line, held.func,
             strprintf("%llu more %s not shown", static_cast<unsigned long long>(held.count), what_.c_str()));
}

}  // namespace tervano::log
