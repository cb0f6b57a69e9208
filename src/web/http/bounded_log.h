// Log lines that a client can provoke, written from a connection's handlers through a log::Throttle:
// when a line is the first one held back in its period, a timer on the connection's executor writes
// the count of the held-back lines once the period is over, so that the count of a flood that has
// stopped still goes out.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "base/log_throttle.h"

namespace tervano::web {

// Arms the timer that flushes `throttle`. The throttle must outlive the executor's pending handlers;
// `keepAlive` (may be null) is held until the timer has run.
template <class Executor>
void flushThrottleLater(log::Throttle& throttle, const Executor& executor,
                        std::shared_ptr<const void> keepAlive) {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, throttle.flushDue());
  timer->async_wait(
      [&throttle, timer, keepAlive = std::move(keepAlive)](const boost::system::error_code& ec) {
        if (!ec) throttle.flush();
      });
}

}  // namespace tervano::web

// LOG_THROTTLED from a connection's handler: arms the flush timer on `executor` when needed.
#define LOG_BOUNDED(throttle, executor, keepAlive, lvl, ...)             \
  do {                                                                   \
    if (LOG_THROTTLED(throttle, lvl, __VA_ARGS__))                       \
      ::tervano::web::flushThrottleLater(throttle, executor, keepAlive); \
  } while (0)
