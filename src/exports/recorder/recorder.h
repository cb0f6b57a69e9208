// Recording: every reading of every module kept in CSV files, one per module, channel layout and
// local day (day_file.h names them, csv_text.h says what they hold). A sink whose worker takes the
// queued readings every kGatherInterval, appends them, flushes the files to the disk at least every
// kSyncInterval, and reports a failing file once until it works again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "exports/recorder/csv_text.h"
#include "exports/recorder/day_file.h"
#include "readings/queued_sink.h"

namespace tervano::recorder {

// The channels of one module as its files' header names them.
struct Layout {
  Layout(std::uint32_t serial, std::span<const Column> columns);
  // The module's described channels; a value beyond them has no column and is not recorded.
  explicit Layout(const readings::DeviceRecord& device);

  std::uint32_t serial;
  std::size_t columns;
  std::string header;  // the header line with its line end
};

// How often the worker takes the queued readings: one wake-up for all rows that came meanwhile
// instead of one per row, and a polling loop hands a reading over without waking any thread. A
// row still reaches its file within a quarter second of its reading.
inline constexpr std::chrono::milliseconds kGatherInterval{250};

// The longest a written row waits for fdatasync.
inline constexpr std::chrono::seconds kSyncInterval{10};

// Readings waiting for the worker: almost a minute of 20 modules at one reading a second, so only
// a disk that hangs that long fills it. A reading that finds it full is not recorded; the worker
// counts it and logs the count once it has caught up.
inline constexpr std::size_t kQueueCapacity = 1024;

class Recorder final : public readings::QueuedSink {
 public:
  // Prepares the folder (record_folder.h) and starts the worker. The failure text names the folder
  // and the reason.
  static Result<std::unique_ptr<Recorder>> Create(const std::string& dir);

  // Writes what is queued and closes the files however long the disk takes.
  ~Recorder() override;

  // Stop (the sink's end): writes what is queued, flushes every file to the disk and closes it;
  // waits for that until the deadline (a hung disk must not hold up the end of the program).
  // Readings handed over from then on are ignored.

  // The absolute path of the recording folder.
  const std::string& Folder() const { return folder_; }

 private:
  // What the writer knows about the file of one module and layout on the current day.
  struct Target {
    std::string date;
    std::optional<DayFile> file;  // closed while idle, reopened by the next row
    bool dirty = false;           // rows appended since the last sync
    bool failing = false;         // the failure has been logged; quiet until a row gets through
    unsigned long long lost = 0;  // rows not written since the failure began
  };
  using TargetKey = std::pair<std::uint32_t, std::string>;  // serial, header

  explicit Recorder(std::string folder);

  void handleAppeared(const readings::DevicePtr& device) override;
  void handleReading(const readings::Reading& reading) override;
  void handleGone(const readings::DevicePtr& device) override;
  void afterRound() override;
  void finish() override;
  void dropsBegan() override;
  void dropsEnded(std::uint64_t n) override;
  void stopOverdue() override;

  const Layout& layoutOf(const readings::DevicePtr& device);
  // Logs the first failure of a file as a warning; later ones stay quiet until a row gets through.
  void fail(Target& t, const Failure& f);
  // A row that could not be written: counted, and reported as fail() does.
  void lose(Target& t, const Failure& f);
  // Flushes the files that got rows since the last call and closes the idle ones.
  void syncAll();

  const std::string folder_;
  // The worker's only.
  std::map<const readings::DeviceRecord*, Layout> layouts_;  // of the present modules
  std::map<TargetKey, Target> targets_;
  std::chrono::steady_clock::time_point nextSync_;
};

}  // namespace tervano::recorder
