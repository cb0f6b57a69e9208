#include "exports/alarms/notifier.h"

#include <pthread.h>

#include "base/log.h"

namespace tervano::alarms {

Notifier::Notifier(std::string name, std::size_t capacity) : name_(std::move(name)), ring_(capacity) {}

Notifier::~Notifier() { stopWorker(); }

void Notifier::startWorker() {
  worker_ = std::thread([this] { run(); });
}

void Notifier::stopWorker() {
  {
    std::lock_guard lk(mu_);
    if (!closed_) deadline_ = std::chrono::steady_clock::now();
    closed_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void Notifier::Push(const AlarmEvent& e) {
  bool wasEmpty;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (count_ == ring_.size()) {
      dropped_.fetch_add(1);
      droppedUnreported_.fetch_add(1);
      return;
    }
    ring_[(head_ + count_) % ring_.size()] = e;
    wasEmpty = count_++ == 0;
  }
  // The worker only ever waits on an empty queue: a burst of alarms wakes it once.
  if (wasEmpty) wake_.notify_one();
}

void Notifier::Stop(std::chrono::steady_clock::time_point deadline) {
  if (stopDone_) return;
  stopDone_ = true;
  {
    std::lock_guard lk(mu_);
    if (!closed_) deadline_ = deadline;
    closed_ = true;
  }
  wake_.notify_all();
  if (finished_.recvUntil(deadline) && worker_.joinable()) worker_.join();
}

void Notifier::run() {
  // Linux keeps 15 characters of a thread's name.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  // Everything queued is taken in one go, so that a burst costs the polling loops one wake-up and
  // few meetings at the lock.
  std::vector<AlarmEvent> batch;
  batch.reserve(ring_.size());
  std::chrono::steady_clock::time_point deadline;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      const auto ready = [&] { return closed_ || count_ > 0; };
      const auto interval = idleInterval();
      if (interval.count() > 0) {
        wake_.wait_for(lk, interval, ready);
      } else {
        wake_.wait(lk, ready);
      }
      if (count_ == 0 && closed_) {
        deadline = deadline_;
        break;
      }
      for (; count_ > 0; --count_) {
        batch.push_back(std::move(ring_[head_]));
        ring_[head_] = AlarmEvent{};  // lets go of the module's description
        head_ = (head_ + 1) % ring_.size();
      }
    }
    for (const AlarmEvent& e : batch) handle(e);
    if (!batch.empty()) drained();
    batch.clear();
    idle();
    if (const auto n = droppedUnreported_.exchange(0); n > 0)
      LOG_WARNING("%s: could not keep up; %llu alarm events were dropped", name_.c_str(),
                  static_cast<unsigned long long>(n));
  }
  finish(deadline);
  finished_.trySend(true);
}

}  // namespace tervano::alarms
