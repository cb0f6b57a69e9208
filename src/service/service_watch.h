// ServiceWatch: tells the service manager that the program is ready (once its page answers), that
// it is still alive (at half the manager's watchdog interval, and only while every polling loop is
// back from its waits in time and the page answers), and that it is stopping. A program that
// hangs therefore falls silent, and the manager restarts it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "service/liveness.h"
#include "service/notifier.h"

namespace tervano::service {

class ServiceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether the web server answers: nothing, or why not. Called on the watch thread only; must
  // return within its own bound (ProbePage's), well below half the watchdog interval.
  using PageCheck = std::function<Error()>;

  // How often the page is asked again until it first answers. The manager's start time-out (90 s
  // by default) decides how long that may go on.
  static constexpr std::chrono::milliseconds kReadyRetry{250};

  // How long a page check may take: 2 s, or a quarter of the watchdog interval when that is less,
  // so that a round always ends well within the half interval it has.
  static std::chrono::milliseconds PageCheckBound(std::optional<std::chrono::microseconds> watchdog);

  // `status`: a line for the manager's status display ("serving http://localhost:8787"), sent
  // with READY=1. `liveness` must outlive the watch.
  ServiceWatch(std::shared_ptr<const Notifier> notifier, const Liveness& liveness, PageCheck page,
               std::string status);
  // Ends the thread (at once, whatever it is waiting for, apart from a page check under way).
  ~ServiceWatch();
  ServiceWatch(const ServiceWatch&) = delete;
  ServiceWatch& operator=(const ServiceWatch&) = delete;

  // Starts the watch thread: it checks the page until it answers, sends READY=1, and then, when
  // the manager set a watchdog interval, runs Check every half interval and sends WATCHDOG=1 when
  // it passes. A failing check is logged as a warning once until checks pass again. Once only.
  void Start();

  // Sends STOPPING=1; no WATCHDOG=1 follows it. Any thread; returns at once; later calls do nothing.
  void Stopping();

  // One round of the watchdog at `now`: why the program does not count as alive (a polling loop
  // overdue beyond the grace, the page's failure, or both), or nothing. Asks the page every time.
  // The watch thread; tests.
  Error Check(Clock::time_point now) const;

 private:
  void run();
  // Waits until `until` or Stopping; true when stopping.
  bool sleepUntil(Clock::time_point until);
  void send(const std::string& state) const;

  const std::shared_ptr<const Notifier> notifier_;
  const Liveness& liveness_;
  const PageCheck page_;
  const std::string status_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tervano::service
