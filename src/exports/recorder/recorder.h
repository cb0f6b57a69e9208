// Recording: every reading of every module kept in CSV files, one per module, channel layout and
// local day (day_file.h names them, csv_text.h says what they hold). The polling loops hand their
// readings over without waiting; one writer thread takes them every kGatherInterval, appends
// them, flushes the files to the disk at least every kSyncInterval, and reports a failing file
// once until it works again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "base/time_text.h"
#include "exports/recorder/csv_text.h"
#include "exports/recorder/day_file.h"

namespace tervano::recorder {

// The channels of one module as its files' header names them. Built once per polling loop and
// then shared read-only with the writer thread.
struct Layout {
  Layout(std::uint32_t serial, std::span<const Column> columns);

  std::uint32_t serial;
  std::size_t columns;
  std::string header;  // the header line with its line end
};

// How often the writer takes the queued readings: one wake-up for all rows that came meanwhile
// instead of one per row, and a polling loop hands a reading over without waking any thread. A
// row still reaches its file within a quarter second of its reading.
inline constexpr std::chrono::milliseconds kGatherInterval{250};

// The longest a written row waits for fdatasync.
inline constexpr std::chrono::seconds kSyncInterval{10};

// Readings waiting for the writer: almost a minute of 20 modules at one reading a second, so only
// a disk that hangs that long fills it. A reading that finds it full is not recorded; the writer
// counts it and logs the count once it has caught up.
inline constexpr std::size_t kQueueCapacity = 1024;

class Recorder {
 public:
  // Prepares the folder (record_folder.h) and starts the writer thread. The failure text names
  // the folder and the reason.
  static Result<std::unique_ptr<Recorder>> Create(const std::string& dir);

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Close() with a generous limit, then waits for the writer thread to end.
  ~Recorder();

  // Queues one reading. Any thread; never waits: when the queue is full the reading is dropped and
  // counted. After Close() it is ignored.
  void Record(std::shared_ptr<const Layout> layout, WallTime time, std::uint8_t counter,
              std::span<const float> values);

  // Writes what is queued, flushes every file to the disk and closes it; waits at most `limit` for
  // that (a hung disk must not hold up the end of the program) and returns, with the writer thread
  // joined when it finished in time. Readings handed over from then on are ignored. Call from one
  // thread at a time; later calls return at once.
  void Close(std::chrono::milliseconds limit);

  // The absolute path of the recording folder.
  const std::string& Folder() const { return folder_; }

 private:
  struct Reading {
    std::shared_ptr<const Layout> layout;
    WallTime time;
    std::uint8_t counter;
    std::vector<float> values;
  };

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

  void writerLoop();
  void write(const Reading& r);
  // Logs the first failure of a file as a warning; later ones stay quiet until a row gets through.
  void fail(Target& t, const Failure& f);
  // A row that could not be written: counted, and reported as fail() does.
  void lose(Target& t, const Failure& f);
  // Flushes the files that got rows since the last call and closes the idle ones.
  void syncAll();
  void reportDropped();

  const std::string folder_;
  // Nobody waits on it: the writer only takes from it, so a reading handed over wakes no thread.
  Chan<Reading> queue_{kQueueCapacity};
  Chan<bool> stop_{1};                          // closed by Close() to wake the writer at once
  std::atomic<unsigned long long> dropped_{0};  // readings that found the queue full
  Chan<bool> finished_{1};                      // the writer has flushed and closed everything
  bool closeDone_ = false;                      // Close() has run; its caller's thread only
  std::map<TargetKey, Target> targets_;         // the writer thread only
  std::thread writer_;
};

}  // namespace tervano::recorder
