#include "exports/recorder/recorder.h"

#include "base/log.h"
#include "exports/recorder/record_folder.h"

namespace tervano::recorder {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<Column> columnsOf(const readings::DeviceRecord& device) {
  std::vector<Column> columns;
  for (const auto& ch : device.channels) columns.push_back({ch.name, ch.unit});
  return columns;
}

}  // namespace

Layout::Layout(std::uint32_t serial, std::span<const Column> columns)
    : serial(serial), columns(columns.size()), header(headerLine(columns)) {}

Layout::Layout(const readings::DeviceRecord& device) : Layout(device.serial, columnsOf(device)) {}

Result<std::unique_ptr<Recorder>> Recorder::Create(const std::string& dir) {
  auto folder = PrepareFolder(dir);
  if (!folder) return folder.error();
  return std::unique_ptr<Recorder>(new Recorder(std::move(*folder)));
}

Recorder::Recorder(std::string folder)
    : QueuedSink({.name = "recording", .capacity = kQueueCapacity, .gather = kGatherInterval}),
      folder_(std::move(folder)),
      nextSync_(Clock::now() + kSyncInterval) {
  startWorker();
}

Recorder::~Recorder() { stopWorker(); }

const Layout& Recorder::layoutOf(const readings::DevicePtr& device) {
  auto it = layouts_.find(device.get());
  if (it == layouts_.end()) it = layouts_.emplace(device.get(), Layout(*device)).first;
  return it->second;
}

void Recorder::handleAppeared(const readings::DevicePtr& device) { (void)layoutOf(device); }

void Recorder::handleGone(const readings::DevicePtr& device) { layouts_.erase(device.get()); }

void Recorder::afterRound() {
  if (Clock::now() < nextSync_) return;
  syncAll();
  nextSync_ = Clock::now() + kSyncInterval;
}

void Recorder::finish() {
  syncAll();
  targets_.clear();  // closes every file
}

void Recorder::handleReading(const readings::Reading& r) {
  const Layout& layout = layoutOf(r.device);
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

void Recorder::stopOverdue() {
  LOG_WARNING("recording: the files in %s were not flushed in time", folder_.c_str());
}

// A disk that hangs is told once it is back, with what it cost.
void Recorder::dropsBegan() {}

void Recorder::dropsEnded(std::uint64_t n) {
  LOG_WARNING("recording: the disk was too slow; %llu readings were not recorded",
              static_cast<unsigned long long>(n));
}

}  // namespace tervano::recorder
