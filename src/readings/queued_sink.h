// QueuedSink: the base of every sink whose work may wait for something outside (a broker, a
// server, a disk). The polling loops' calls only put an event into the sink's bounded queue; one
// worker thread of the sink takes the events in order and does the work and the waiting, so a
// peer that stops answering holds back this sink alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/chan.h"
#include "readings/sink.h"

namespace tervano::readings {

class QueuedSink : public Sink {
 public:
  struct Options {
    std::string name;  // what the sink's log lines start with: "mqtt", "siteplex", ...
    // Readings waiting for the worker. Full: a new reading is dropped and counted; a module's
    // appearance and departure are always queued (a few per plug-in), since a lost one would
    // leave a peer believing in a module that is gone or never told of one that is there.
    std::size_t capacity = 1024;
    // Zero: the worker wakes for every event. Otherwise it wakes once per interval and takes
    // whatever came meanwhile, so that handing a reading over wakes no thread.
    std::chrono::milliseconds gather{0};
  };

  explicit QueuedSink(Options options);
  // The derived class must have called stopWorker() in its own destructor.
  ~QueuedSink() override;
  QueuedSink(const QueuedSink&) = delete;
  QueuedSink& operator=(const QueuedSink&) = delete;

  // Any polling loop; never wait.
  void DeviceAppeared(const DevicePtr& device) final;
  void NewReading(const ReadingPtr& reading) final;
  void DeviceGone(const DevicePtr& device) final;

  // Closes the queue: what is queued is still handled, then finish() runs. Waits for that until
  // `deadline`; a worker that is stuck on its peer is left behind (stopWorker() still ends it
  // later). Later calls return at once.
  void Stop(std::chrono::steady_clock::time_point deadline) override;

  std::uint64_t DroppedReadings() const final { return dropped_.load(); }

 protected:
  // Starts the worker. The derived class calls it last in its constructor, since the worker calls
  // its virtual functions.
  void startWorker();
  // Closes the queue, lets the worker handle what is queued and joins it, however long that takes.
  // The derived class calls it first in its destructor. Idempotent.
  void stopWorker();

  // On the worker thread, in the order of the calls.
  virtual void handleAppeared(const DevicePtr& device) = 0;
  virtual void handleReading(const Reading& reading) = 0;
  virtual void handleGone(const DevicePtr& device) = 0;
  // On the worker thread after every round of events; with a gather interval at least once per
  // interval, also when nothing came. For periodic work (flushing files).
  virtual void afterRound() {}
  // On the worker thread, once, after the last event: flush and close.
  virtual void finish() {}

  // The first reading dropped after a time without drops; on the dropping polling loop's thread,
  // so it must not wait. Default: a warning naming the sink.
  virtual void dropsBegan();
  // The queue has been emptied after `n` readings were dropped; on the worker thread. Default: a
  // warning with the count.
  virtual void dropsEnded(std::uint64_t n);
  // Stop's deadline passed before the worker was done; on the stopping thread. Default: a warning.
  virtual void stopOverdue();

  const std::string& name() const { return options_.name; }

 private:
  enum class Kind { Appeared, Reading, Gone };
  struct Event {
    Kind kind;
    DevicePtr device;    // Appeared, Gone
    ReadingPtr reading;  // Reading
  };

  void push(Event e, bool isReading);
  void run();

  const Options options_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Event> events_;                         // guarded by mu_
  std::size_t readings_ = 0;                         // readings in events_; guarded by mu_
  bool closed_ = false;                              // guarded by mu_
  std::atomic<std::uint64_t> dropped_{0};            // every reading dropped so far
  std::atomic<std::uint64_t> droppedUnreported_{0};  // dropped since the worker last reported
  std::atomic<bool> dropping_{false};                // dropsBegan has been said for this episode
  Chan<bool> finished_{1};                           // the worker has run finish()
  bool stopDone_ = false;                            // Stop has run; the stopping thread only
  std::thread worker_;
};

}  // namespace tervano::readings
