#include "exports/recorder/recorder.h"

#include <pthread.h>

#include "base/log.h"
#include "exports/recorder/record_folder.h"

namespace tervano::recorder {
namespace {

using Clock = std::chrono::steady_clock;

// The destructor's wait when nobody closed the recorder before.
constexpr std::chrono::seconds kCloseLimitAtDestruction{30};

}  // namespace

Layout::Layout(std::uint32_t serial, std::span<const Column> columns)
    : serial(serial), columns(columns.size()), header(headerLine(columns)) {}

Result<std::unique_ptr<Recorder>> Recorder::Create(const std::string& dir) {
  auto folder = PrepareFolder(dir);
  if (!folder) return folder.error();
  std::unique_ptr<Recorder> r(new Recorder(std::move(*folder)));
  r->writer_ = std::thread([raw = r.get()] { raw->writerLoop(); });
  return r;
}

Recorder::Recorder(std::string folder) : folder_(std::move(folder)) {}

Recorder::~Recorder() {
  Close(kCloseLimitAtDestruction);
  if (writer_.joinable()) writer_.join();
}

void Recorder::Record(std::shared_ptr<const Layout> layout, WallTime time, std::uint8_t counter,
                      std::span<const float> values) {
  Reading r{std::move(layout), time, counter, std::vector<float>(values.begin(), values.end())};
  if (!queue_.trySend(std::move(r)) && !queue_.closed()) ++dropped_;
}

void Recorder::Close(std::chrono::milliseconds limit) {
  if (closeDone_) return;
  closeDone_ = true;
  queue_.close();
  stop_.close();
  if (!finished_.recvFor(limit)) {
    LOG_WARNING("recording: the files in %s were not flushed in time", folder_.c_str());
    return;
  }
  writer_.join();  // it has just said it is done, so this returns at once
}

void Recorder::writerLoop() {
  pthread_setname_np(pthread_self(), "recorder");
  auto nextSync = Clock::now() + kSyncInterval;
  for (bool stopping = false; !stopping;) {
    (void)stop_.recvUntil(std::min(nextSync, Clock::now() + kGatherInterval));
    stopping = stop_.closed();
    while (auto r = queue_.tryRecv()) write(*r);
    if (Clock::now() >= nextSync) {
      syncAll();
      nextSync = Clock::now() + kSyncInterval;
    }
    reportDropped();
  }
  syncAll();
  targets_.clear();  // closes every file
  reportDropped();
  finished_.trySend(true);
}

void Recorder::write(const Reading& r) {
  const Layout& layout = *r.layout;
  // The date and the time from one conversion, so that a reading just before midnight never gets
  // the new day's date with the old day's time.
  const std::string time = rfc3339Millis(r.time);
  if (time.empty()) return;  // a clock outside the years 0000 to 9999 names no file
  const std::string date = time.substr(0, 10);

  Target& t = targets_[{layout.serial, layout.header}];
  if (t.date != date) {
    // Local midnight: the old day's file is finished, the new one gets its own failure report.
    if (t.file && t.dirty) (void)t.file->Sync();
    t = Target{};
    t.date = date;
  }
  if (t.file && t.file->Unlinked()) {
    LOG_INFO("recording: %s was removed", t.file->Path().c_str());
    t.file.reset();
  }
  if (!t.file) {
    auto opened = DayFile::Open(folder_, layout.serial, date, layout.header);
    if (!opened) return lose(t, opened.error());
    t.file.emplace(std::move(*opened));
    t.dirty = true;  // the header, when the file is new
  }
  if (auto err = t.file->Append(rowLine(time, r.counter, r.values, layout.columns))) return lose(t, *err);
  t.dirty = true;
  if (t.failing) {
    LOG_INFO("recording: %s is written again; %llu readings were lost", t.file->Path().c_str(), t.lost);
    t.failing = false;
    t.lost = 0;
  }
}

void Recorder::lose(Target& t, const Failure& f) {
  ++t.lost;
  fail(t, f);
}

void Recorder::fail(Target& t, const Failure& f) {
  if (t.failing) return;
  t.failing = true;
  LOG_WARNING("recording: %s; trying again with each reading", f.msg.c_str());
}

void Recorder::syncAll() {
  for (auto it = targets_.begin(); it != targets_.end();) {
    Target& t = it->second;
    if (t.file && t.dirty) {
      if (auto err = t.file->Sync()) fail(t, *err);
      t.dirty = false;
    } else if (t.file) {
      t.file.reset();  // idle for a whole interval: the next row opens it again
    } else if (!t.failing) {
      it = targets_.erase(it);  // nothing open, nothing to report: forget it
      continue;
    }
    ++it;
  }
}

void Recorder::reportDropped() {
  if (dropped_.load(std::memory_order_relaxed) == 0 || queue_.size() > 0) return;
  if (const auto n = dropped_.exchange(0))
    LOG_WARNING("recording: the disk was too slow; %llu readings were not recorded", n);
}

}  // namespace tervano::recorder
