#include "base/output_queue.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/strfmt.h"
#include "base/write_all.h"

namespace tervano {
namespace {

// Standard error may be a pipe that nobody reads either: the text goes out on a thread of its own,
// which may stay blocked until the process ends. Returns the channel that tells when it is written.
std::shared_ptr<Chan<bool>> tellStandardError(std::string text) {
  auto written = std::make_shared<Chan<bool>>(1);
  try {
    std::thread([text = std::move(text), written] {
      (void)writeAllErrno(STDERR_FILENO, text);
      written->trySend(true);
    }).detach();
  } catch (const std::system_error&) {
    written->trySend(false);  // no thread to spare: the notice is lost, the program goes on
  }
  return written;
}

// A text without a line end still counts as one line.
std::uint64_t lineCount(std::string_view text) {
  return std::max<std::uint64_t>(1, std::count(text.begin(), text.end(), '\n'));
}

std::atomic<OutputQueue*> g_standardOutput{nullptr};

}  // namespace

OutputQueue::OutputQueue(int fd, std::function<void()> onFirstDrop, std::size_t capacity,
                         std::size_t logShare)
    : fd_(fd), onFirstDrop_(std::move(onFirstDrop)), logShare_(logShare), queue_(capacity), writer_([this] {
        writeLoop();
      }) {}

OutputQueue::~OutputQueue() {
  queue_.close();
  writer_.join();
}

bool OutputQueue::push(std::string text) { return enqueue(std::move(text), false); }

bool OutputQueue::pushLog(std::string text) { return enqueue(std::move(text), true); }

bool OutputQueue::enqueue(std::string text, bool log) {
  if (readerGone_) return false;
  // Counted before the text moves into the queue, which keeps nothing of a refused one.
  const std::uint64_t lines = lineCount(text);
  // Taken first and given back on failure, so that pushers at once cannot overshoot the share.
  if (log && logQueued_.fetch_add(1) >= logShare_) {
    --logQueued_;
    dropped(lines);
    return false;
  }
  if (queue_.trySend(Entry{std::move(text), nullptr, log})) return true;
  if (log) --logQueued_;
  dropped(lines);
  return false;
}

void OutputQueue::dropped(std::uint64_t lines) {
  droppedLines_ += lines;
  if (!dropSeen_.exchange(true) && onFirstDrop_) onFirstDrop_();
}

bool OutputQueue::flushUntil(std::chrono::steady_clock::time_point deadline) {
  auto flushed = std::make_shared<Chan<bool>>(1);
  if (!queue_.sendUntil(Entry{{}, flushed}, deadline)) return false;
  return flushed->recvUntil(deadline).has_value();
}

void OutputQueue::onReaderGone(std::function<void()> hook) {
  readerGoneHook_.tryRecv();
  readerGoneHook_.trySend(std::move(hook));
  // The writer may have found the reader gone before the hook was in place.
  if (readerGone_) runReaderGoneHook();
}

void OutputQueue::runReaderGoneHook() {
  if (auto hook = readerGoneHook_.tryRecv(); hook && *hook) (*hook)();
}

void OutputQueue::writeLoop() {
  for (;;) {
    std::optional<Entry> e = queue_.recv();
    if (!e) return;  // closed and drained
    // Its place is free again once taken out, whether or not the write succeeds.
    if (e->log) --logQueued_;
    if (e->flushed) {
      e->flushed->trySend(true);
      continue;
    }
    if (readerGone_) continue;
    // A descriptor that a parent left non-blocking is waited on rather than given up on.
    const int err = writeAllErrno(fd_, e->text);
    if (err == EPIPE) {
      readerGone_ = true;
      runReaderGoneHook();
    } else if (err != 0) {
      droppedLines_ += lineCount(e->text);
    }
  }
}

OutputQueue& standardOutput() {
  static OutputQueue* const queue = [] {
    auto* q = new OutputQueue(STDOUT_FILENO, [] {
      tellStandardError("standard output is not being read: lines are dropped until it is\n");
    });
    g_standardOutput = q;
    return q;
  }();
  return *queue;
}

void finishStandardOutput(std::chrono::steady_clock::time_point deadline) {
  OutputQueue* q = g_standardOutput.load();
  if (q == nullptr) return;
  q->flushUntil(deadline);
  if (const std::uint64_t lines = q->droppedLines(); lines > 0) {
    tellStandardError(
        strprintf("%llu lines were not written to standard output\n", static_cast<unsigned long long>(lines)))
        ->recvUntil(deadline);
  }
}

}  // namespace tervano
