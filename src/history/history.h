// History: answers what was recorded in the folder of --record, for the page's charts of the past.
// The recording files stay the only record; the history keeps an index of them (file_index.h) in
// memory, built by one scan of each file and read on where a file grows, and reads single readings
// from the files again whenever they are asked for. Files of other programs and files that do not
// parse are skipped.
//
// Indexing starts at Create on a thread of its own, the newest files first (the page asks for the
// recent past first); a question that needs a file not yet indexed indexes it right away on the
// asking thread. Every question looks again at the files it needs (the file of today grows) and,
// at most once per kRelistInterval, at the folder (a new day, a new module).
//
// It is also a sink of readings: a module that appears tells its device name and display formats,
// which the recordings do not hold (known_modules.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "history/bucket_grid.h"
#include "history/known_modules.h"
#include "history/recording_text.h"
#include "history/summary.h"
#include "readings/sink.h"

namespace tervano::history {

// How often a question may list the folder again.
inline constexpr std::chrono::seconds kRelistInterval{1};

// A pause longer than this many times the module's usual spacing of readings is a gap.
inline constexpr double kGapFactor = 2.5;

// The most buckets one question may ask for: far more than a chart has pixels across.
inline constexpr std::int64_t kMaxBuckets = 20000;

struct ChannelInfo {
  int nb = 0;  // counted from 1
  std::string name, unit, fmt;
};

struct ModuleInfo {
  std::uint32_t serial = 0;
  std::string name;  // "" while unknown
  std::vector<ChannelInfo> channels;
  Millis first = 0, last = 0;  // the first and the last reading recorded
};

struct Question {
  std::uint32_t serial = 0;
  int channel = 1;  // 1..255
  Millis from = 0, to = 1;
  std::int64_t buckets = 1;  // 1..kMaxBuckets
};

struct Answer {
  enum class Kind { Readings, Buckets };
  Kind kind = Kind::Readings;
  // Readings: time and value in time order; NaN for a reading without a valid value and for the
  // one point that stands for a gap.
  std::vector<std::pair<Millis, float>> readings;
  // Buckets: grid.count summaries.
  BucketGrid grid;
  std::vector<Summary> buckets;
};

class History final : public readings::Sink {
 public:
  struct Options {
    std::string folder;  // the recording folder, as the recorder prepared it
    // Index every file from the start on a thread of the history's own. Off: only questions
    // index, each what it needs (tests that look at one step at a time).
    bool background = true;
  };

  // Reads the known-modules file and starts indexing. Never fails: a folder that cannot be read
  // answers with nothing until it can.
  static std::shared_ptr<History> Create(Options options);
  ~History() override;
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Every module with at least one reading in the folder, sorted by serial. Any thread; may read
  // files for a while (the first and the last day of each module) when they are not indexed yet.
  std::vector<ModuleInfo> Modules();

  // The readings of one channel in [from, to) when they number at most q.buckets, otherwise
  // q.buckets summaries. The question's ranges must hold (the route checks them). An unknown
  // serial or channel: no readings. Any thread.
  Answer Ask(const Question& q);

  // Sink: DeviceAppeared notes the names and formats; readings are not needed (the files have them).
  void DeviceAppeared(const readings::DevicePtr& device) override;
  void NewReading(const readings::ReadingPtr&) override {}
  void DeviceGone(const readings::DevicePtr&) override {}
  // Ends the indexing thread (writing the known-modules file if it changed) within the deadline.
  void Stop(std::chrono::steady_clock::time_point deadline) override;

  // Waits until every file listed so far is indexed. For tests and the benchmark.
  void WaitIndexed();
  // The bytes the indexes hold. For the benchmark.
  std::size_t IndexBytes();

 private:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;

  explicit History(Options options);
  void indexLoop();
  void relist(bool force);
  // Makes e's index current. Called with lk held; may release it while reading the file, and
  // returns whether it did.
  bool ensure(std::unique_lock<std::mutex>& lk, const EntryPtr& e);
  // Logs the rows a file's index skipped, once per file (a growing file: the first time any are).
  void reportSkipped(Entry& e);
  std::vector<EntryPtr> filesOf(std::uint32_t serial) const;
  void saveKnownModules();
  std::string fmtOf(std::uint32_t serial, const std::vector<HeaderChannel>& channels, std::size_t index,
                    std::string& deviceName);

  const Options options_;

  std::mutex mu_;  // everything below up to the names
  std::condition_variable changed_;
  std::map<std::string, EntryPtr> files_;  // by file name
  std::chrono::steady_clock::time_point listedAt_{};
  bool stopping_ = false;
  bool indexerDone_ = false;

  // Separate, so that a polling loop's DeviceAppeared never waits for a question.
  std::mutex namesMu_;
  KnownModules known_;
  bool knownDirty_ = false;

  std::thread indexer_;
};

}  // namespace tervano::history
