// Notifier: one way of telling the user about alarms (the log, the desktop, a command, MQTT, the
// page). The evaluator runs on the polling loops and only puts events into each notifier's bounded
// queue; the notifier's own thread does the telling and any waiting, so a desktop bus that hangs,
// a broker that is slow or a command that runs long holds back that notifier alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "exports/alarms/alarm_event.h"

namespace tervano::alarms {

class Notifier {
 public:
  // Alarms change state seldom (hysteresis and hold time see to that); this covers every instance
  // of a hundred rules on a few modules changing at once. Full: the new event is dropped and
  // counted, and the notifier's thread says so in the log once it has caught up.
  static constexpr std::size_t kQueueCapacity = 1024;

  // `name` starts the notifier's log lines ("alarms desktop") and names its thread.
  explicit Notifier(std::string name, std::size_t capacity = kQueueCapacity);
  // The derived class must have called stopWorker() in its own destructor.
  virtual ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Any thread (the polling loops); never waits and never allocates: copies the event into the
  // queue, or drops it when the queue is full or the notifier is stopped.
  void Push(const AlarmEvent& e);

  // Closes the queue: what is queued is still told, then finish() runs. Waits for that until
  // `deadline`; a worker stuck on its peer is left behind (stopWorker() ends it later). Later
  // calls return at once. One thread (the shutdown's).
  void Stop(std::chrono::steady_clock::time_point deadline);

  // Events dropped so far because the queue was full. Any thread.
  std::uint64_t Dropped() const { return dropped_.load(); }

  const std::string& name() const { return name_; }

 protected:
  // Starts the worker; the derived class calls it last in its constructor.
  void startWorker();
  // Closes the queue, lets the worker tell what is queued and joins it. The derived class calls
  // it first in its destructor. Idempotent.
  void stopWorker();

  // On the worker thread, in the order of Push.
  virtual void handle(const AlarmEvent& e) = 0;
  // On the worker thread after the events taken together from the queue have been handled: the
  // end of a burst, for a notifier that tells a whole state rather than each change.
  virtual void drained() {}
  // While this returns a positive interval, the worker also wakes that often without events and
  // calls idle() (a notifier that watches something: its running commands).
  virtual std::chrono::milliseconds idleInterval() const { return std::chrono::milliseconds(0); }
  virtual void idle() {}
  // On the worker thread, once, after the last event; `deadline` is Stop's (or "now" when the
  // destructor stops it).
  virtual void finish(std::chrono::steady_clock::time_point deadline) { (void)deadline; }

 private:
  void run();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<AlarmEvent> ring_;                      // fixed size: the queue; guarded by mu_
  std::size_t head_ = 0;                              // the oldest event; guarded by mu_
  std::size_t count_ = 0;                             // events queued; guarded by mu_
  bool closed_ = false;                               // guarded by mu_
  std::chrono::steady_clock::time_point deadline_{};  // Stop's; guarded by mu_
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> droppedUnreported_{0};
  Chan<bool> finished_{1};  // the worker has run finish()
  bool stopDone_ = false;   // the stopping thread only
  std::thread worker_;
};

}  // namespace tervano::alarms
