#include "service/service_watch.h"

#include <algorithm>

#include "base/log.h"
#include "base/strfmt.h"

namespace tervano::service {

ServiceWatch::ServiceWatch(std::shared_ptr<const Notifier> notifier, const Liveness& liveness, PageCheck page,
                           std::string status)
    : notifier_(std::move(notifier)),
      liveness_(liveness),
      page_(std::move(page)),
      status_(std::move(status)) {}

std::chrono::milliseconds ServiceWatch::PageCheckBound(std::optional<std::chrono::microseconds> watchdog) {
  constexpr std::chrono::milliseconds kLongest{2000};
  if (!watchdog) return kLongest;
  return std::min(kLongest, std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog / 4));
}

ServiceWatch::~ServiceWatch() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ServiceWatch::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void ServiceWatch::Stopping() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Under the lock, so that no beat of the watch thread can follow it.
    send("STOPPING=1");
  }
  wake_.notify_all();
}

Error ServiceWatch::Check(Clock::time_point now) const {
  // The page is asked in every round, also when a loop is overdue already: one local request
  // every half interval costs nothing, and a round then always looks at both.
  const auto page = page_();
  const auto late = liveness_.OverdueAt(now);
  if (late.empty()) return page;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(late.front().late).count() / 1000.0;
  std::string why = strprintf("%s is %.1f s overdue", late.front().name.c_str(), seconds);
  if (late.size() > 1) why += strprintf(" (and %zu more)", late.size() - 1);
  if (page) why += "; " + page->msg;
  return makeError(std::move(why));
}

bool ServiceWatch::sleepUntil(Clock::time_point until) {
  std::unique_lock lk(mu_);
  wake_.wait_until(lk, until, [&] { return stopping_; });
  return stopping_;
}

void ServiceWatch::send(const std::string& state) const {
  if (auto err = notifier_->Send(state)) LOG_DEBUG("%s", err->msg.c_str());
}

void ServiceWatch::run() {
  while (auto err = page_()) {
    LOG_DEBUG("not ready yet: %s", err->msg.c_str());
    if (sleepUntil(Clock::now() + kReadyRetry)) return;
  }
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    send("READY=1\nSTATUS=" + status_);
  }
  const auto interval = notifier_->WatchdogInterval();
  if (!interval) return;
  const auto period = std::chrono::duration_cast<Clock::duration>(*interval) / 2;
  bool failing = false;
  for (auto next = Clock::now();; next += period) {
    // A beat is due every half interval from READY on; after a stall the rounds resume from now
    // rather than catching up.
    if (next < Clock::now()) next = Clock::now();
    if (sleepUntil(next)) return;
    const auto err = Check(Clock::now());
    std::lock_guard lk(mu_);
    if (stopping_) return;
    if (err) {
      if (!failing) LOG_WARNING("not telling the service manager that all is well: %s", err->msg.c_str());
      failing = true;
      continue;
    }
    if (failing) LOG_INFO("telling the service manager again that all is well");
    failing = false;
    send("WATCHDOG=1");
  }
}

}  // namespace tervano::service
