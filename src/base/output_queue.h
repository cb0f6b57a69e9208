// OutputQueue: a bounded queue in front of one output descriptor, with one writer thread, so that
// whoever prints (the device loops, the logger, the tray) never waits for the reader at the other end.
// The program's standard output is one (standardOutput()); readings and log lines reach it only
// through it. Each pushed text is written whole and in push order, so a log line or a reading's
// block of lines never mixes with another. Log lines are not the readings' equals: they may fill
// only a share of the queue, so that lines provoked from outside can never take a reading's place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/chan.h"

namespace tervano {

class OutputQueue {
 public:
  // Texts waiting for the writer. Full: push drops the text and counts its lines; it never waits.
  // 4096 texts (one log line or one whole reading each) hold more than a minute of 64 modules'
  // readings, or several seconds of their debug log, while the reader is busy elsewhere.
  static constexpr std::size_t kCapacity = 4096;
  // Log lines waiting at once, at most: a quarter, so that three quarters of the queue (more than
  // its capacity's worth of readings in the time a stalled reader takes to fill it) stay free for
  // readings whatever is logged. A line beyond it is dropped and counted like any other.
  static constexpr std::size_t kLogShare = kCapacity / 4;

  // Starts the writer thread for `fd`. `onFirstDrop` runs once, on the pushing thread, when the
  // queue turns its first text away; it must not wait. logShare <= capacity.
  explicit OutputQueue(int fd, std::function<void()> onFirstDrop = {}, std::size_t capacity = kCapacity,
                       std::size_t logShare = kLogShare);
  // Lets the writer write what is queued, then waits for it to end. Only where the reader keeps
  // reading or has gone (tests): the program's queue lives until the process ends.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues `text` and returns at once. False when it was dropped: the queue is full (counted), or
  // the reader has gone (not counted: nothing will ever be read again). Any thread.
  bool push(std::string text);
  // As push, for a log line: also dropped (and counted) when logShare log lines are waiting already.
  bool pushLog(std::string text);

  // Waits until every text pushed before the call has been written (or discarded because the
  // reader has gone), or until `deadline`. False on time-out: the writer is stuck on a reader that
  // does not read. Any thread.
  bool flushUntil(std::chrono::steady_clock::time_point deadline);

  // `hook` runs once, on the writer thread, when a write finds the reader gone (EPIPE); at once, on
  // the calling thread, when that has already happened. Must not wait. From then on every text is
  // discarded. Any thread; a later call replaces a hook that has not run yet.
  void onReaderGone(std::function<void()> hook);

  // Lines of the texts dropped so far: the queue was full or a write failed for another reason
  // than a gone reader.
  std::uint64_t droppedLines() const { return droppedLines_.load(); }
  bool readerGone() const { return readerGone_.load(); }

 private:
  // A text to write, or, with `flushed` set, a marker that the writer answers once it gets there.
  struct Entry {
    std::string text;
    std::shared_ptr<Chan<bool>> flushed;
    bool log = false;  // counted in logQueued_ until the writer takes it
  };

  bool enqueue(std::string text, bool log);
  void dropped(std::uint64_t lines);
  void writeLoop();
  // Runs the hook waiting in readerGoneHook_, if any; whoever takes it from there runs it.
  void runReaderGoneHook();

  const int fd_;
  const std::function<void()> onFirstDrop_;
  const std::size_t logShare_;
  Chan<Entry> queue_;
  std::atomic<std::size_t> logQueued_{0};  // log lines in queue_
  std::atomic<std::uint64_t> droppedLines_{0};
  std::atomic<bool> dropSeen_{false};
  std::atomic<bool> readerGone_{false};
  Chan<std::function<void()>> readerGoneHook_{1};  // the hook that has not run yet
  std::thread writer_;                             // last: starts once everything above exists
};

// The queue in front of standard output (descriptor 1). Started at first use and never destroyed,
// so that any thread may print until the process ends. When it first drops a text, it says once on
// standard error that standard output is not being read.
OutputQueue& standardOutput();

// For the way out of the process: writes what standard output still has queued, waiting at most
// until `deadline`, and, when texts were dropped, their number of lines on standard error (also
// without waiting past `deadline`). Does nothing when standard output was never used. Any thread.
void finishStandardOutput(std::chrono::steady_clock::time_point deadline);

}  // namespace tervano
