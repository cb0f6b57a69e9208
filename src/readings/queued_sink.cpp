/*
 * Decouples the callers that report devices and readings from a slow consumer. The three event
 * methods push onto one queue under mu_; the worker takes the whole queue as a round and runs the
 * handlers without the lock, so a slow handler does not block push(). Beyond the capacity readings
 * are dropped and counted, while appeared and gone events are still queued. Once closed_ is set
 * nothing more is accepted, and the worker ends after one last round.
 */
#include "readings/queued_sink.h"

#include <pthread.h>

#include <vector>

#include "base/log.h"

namespace tervano::readings {

QueuedSink::QueuedSink(Options options) : options_(std::move(options)) {}

QueuedSink::~QueuedSink() { stopWorker(); }

void QueuedSink::startWorker() {
  worker_ = std::thread([this] { run(); });
}

void QueuedSink::stopWorker() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  wake_.notify_all();
  // A thread cannot join itself, so a call from the worker skips the join.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void QueuedSink::DeviceAppeared(const DevicePtr& device) { push(Event{Kind::Appeared, device, {}}, false); }

void QueuedSink::NewReading(const ReadingPtr& reading) { push(Event{Kind::Reading, {}, reading}, true); }

void QueuedSink::DeviceGone(const DevicePtr& device) { push(Event{Kind::Gone, device, {}}, false); }

void QueuedSink::push(Event e, bool isReading) {
  bool firstDrop = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Only readings count towards the capacity, so a full queue still takes device events in their
    // order.
    if (isReading && readings_ >= options_.capacity) {
      dropped_.fetch_add(1);
      droppedUnreported_.fetch_add(1);
      firstDrop = !dropping_.exchange(true);
    } else {
      if (isReading) ++readings_;
      events_.push_back(std::move(e));
    }
  }
  // Logged outside the lock, and once per run of drops. With a gather time nobody is woken here,
  // as the worker wakes by itself when that time is over.
  if (firstDrop) {
    dropsBegan();
  } else if (options_.gather.count() == 0) {
    wake_.notify_one();
  }
}

// Lets the worker finish its queue, but waits no longer than the deadline. Only the first call
// does anything.
void QueuedSink::Stop(std::chrono::steady_clock::time_point deadline) {
  if (stopDone_) return;
  stopDone_ = true;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  wake_.notify_all();
  if (!finished_.recvUntil(deadline)) return stopOverdue();
  if (worker_.joinable()) worker_.join();  // it is done: returns at once
}

void QueuedSink::run() {
  // Linux keeps 15 characters of a thread's name.
  pthread_setname_np(pthread_self(), ("sink " + options_.name).substr(0, 15).c_str());
  std::vector<Event> round;
  for (bool closing = false; !closing;) {
    {
      std::unique_lock lk(mu_);
      // With a gather time, queued events do not end the wait, only closing does; a round may then
      // be empty.
      const auto ready = [&] { return closed_ || (options_.gather.count() == 0 && !events_.empty()); };
      if (options_.gather.count() == 0) {
        wake_.wait(lk, ready);
      } else {
        wake_.wait_for(lk, options_.gather, ready);
      }
      // Read under the same lock that empties the queue: push() refuses events after closing, so
      // this last round holds all that was accepted.
      closing = closed_;
      round.assign(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
      events_.clear();
      readings_ = 0;
    }
    for (const Event& e : round) {
      switch (e.kind) {
        case Kind::Appeared:
          handleAppeared(e.device);
          break;
        case Kind::Reading:
          handleReading(*e.reading);
          break;
        case Kind::Gone:
          handleGone(e.device);
          break;
      }
    }
    round.clear();
    afterRound();
    // Caught up once a round ends with nothing new queued; the drop count is told then, once.
    if (dropping_.load()) {
      std::uint64_t n = 0;
      {
        std::lock_guard lk(mu_);
        // push() raises the flag and the count under this lock, so no drop can fall between the
        // two resets.
        if (events_.empty()) {
          dropping_.store(false);
          n = droppedUnreported_.exchange(0);
        }
      }
      if (n > 0) dropsEnded(n);
    }
  }
  finish();
  // Sent last, so that Stop() can join without a real wait.
  finished_.trySend(true);
}

void QueuedSink::dropsBegan() {
  LOG_WARNING("%s: cannot keep up; readings are dropped until it has caught up", options_.name.c_str());
}

void QueuedSink::stopOverdue() {
  LOG_WARNING("%s: still busy at the end; what it had queued is lost", options_.name.c_str());
}

void QueuedSink::dropsEnded(std::uint64_t n) {
  LOG_WARNING("%s: caught up; %llu readings were dropped", options_.name.c_str(),
              static_cast<unsigned long long>(n));
}

}  // namespace tervano::readings
