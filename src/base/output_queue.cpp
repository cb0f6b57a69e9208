#include "base/output_queue.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/strfmt.h"

namespace tervano {
namespace {

enum class WriteOutcome { Written, ReaderGone, Failed };

// Writes all of `text`, in as many write(2) calls as the descriptor needs. A descriptor that a
// parent left non-blocking is waited on rather than given up on.
WriteOutcome writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return n < 0 && errno == EPIPE ? WriteOutcome::ReaderGone : WriteOutcome::Failed;
  }
  return WriteOutcome::Written;
}

// Standard error may be a pipe that nobody reads either: the text goes out on a thread of its own,
// which may stay blocked until the process ends. Returns the channel that tells when it is written.
std::shared_ptr<Chan<bool>> tellStandardError(std::string text) {
  auto written = std::make_shared<Chan<bool>>(1);
  try {
    std::thread([text = std::move(text), written] {
      writeWhole(STDERR_FILENO, text);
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

OutputQueue::OutputQueue(int fd, std::function<void()> onFirstDrop, std::size_t capacity)
    : fd_(fd), onFirstDrop_(std::move(onFirstDrop)), queue_(capacity), writer_([this] { writeLoop(); }) {}

OutputQueue::~OutputQueue() {
  queue_.close();
  writer_.join();
}

bool OutputQueue::push(std::string text) {
  if (readerGone_) return false;
  // Counted before the text moves into the queue, which keeps nothing of a refused one.
  const std::uint64_t lines = lineCount(text);
  if (queue_.trySend(Entry{std::move(text), nullptr})) return true;
  droppedLines_ += lines;
  if (!dropSeen_.exchange(true) && onFirstDrop_) onFirstDrop_();
  return false;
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
    if (e->flushed) {
      e->flushed->trySend(true);
      continue;
    }
    if (readerGone_) continue;
    switch (writeWhole(fd_, e->text)) {
      case WriteOutcome::Written:
        break;
      case WriteOutcome::ReaderGone:
        readerGone_ = true;
        runReaderGoneHook();
        break;
      case WriteOutcome::Failed:
        droppedLines_ += lineCount(e->text);
        break;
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
