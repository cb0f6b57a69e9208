// log::Throttle: the bound on one kind of log line that someone outside the program can provoke as
// often as they like (a refused websocket handshake, a page that drops its connection, a request for
// a foreign host). At most one such line per period is written; the others are held back and
// counted, and the count goes out as a line of its own once the period is over:
//   "%llu more <what> not shown"
// So a flood costs at most two lines a period however fast it comes, and nothing goes unmentioned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace tervano::log {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  // Once a second: enough to see that something keeps happening and what it is.
  static constexpr Clock::duration kPeriod = std::chrono::seconds(1);

  // `what` names the lines in the count ("refused websocket handshakes"). `now` is the clock,
  // replaceable for tests.
  explicit Throttle(std::string what, Clock::duration period = kPeriod,
                    std::function<Clock::time_point()> now = Clock::now);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Writes the line as the LOG_* macros do (nothing when its level is off), unless a line of this
  // throttle went out less than a period ago: then the line is held back and counted. Before a line
  // that goes out, the count of those held back since the last count is written (when the caller
  // did not flush in time). True when this call held back the first line of a period: the caller
  // then has flush() run at flushDue() or later (a timer), so that the count of a flood that
  // stopped is not lost. Any thread.
  bool write(Level level, const char* file, int line, const char* func, std::string_view msg);

  // Writes the count of the lines held back, if there are any and their period is over (at the
  // level and caller field of the first of them); does nothing earlier. Any thread.
  void flush();
  // When flush() will have something to say for the lines held back now.
  Clock::time_point flushDue() const;

 private:
  struct HeldBack {
    std::uint64_t count = 0;
    Level level = Level::Error;
    const char* file = nullptr;  // the first held-back line's caller: string literals of the macros
    int line = 0;
    const char* func = nullptr;
  };
  // Writes the count of `held` (outside mu_: the logger takes its own lock).
  void writeCount(const HeldBack& held);

  const std::string what_;
  const Clock::duration period_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  bool wroteAny_ = false;          // guarded by mu_
  Clock::time_point lastWritten_;  // guarded by mu_: when the last line went out
  HeldBack held_;                  // guarded by mu_
};

}  // namespace tervano::log

// As the LOG_* macros, through a Throttle; evaluates to Throttle::write's result (false when the
// level is off).
#define LOG_THROTTLED(throttle, lvl, ...) \
  (::tervano::log::enabled(lvl) &&        \
   (throttle).write(lvl, __FILE__, __LINE__, __func__, ::tervano::strprintf(__VA_ARGS__)))
