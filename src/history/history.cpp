/*
 * Answers questions about recorded modules from one index per recording file, which a background
 * thread and the asking threads build together. Both go through ensure, which moves a file's entry
 * from Unread by way of Indexing to Ready or Skipped, and lets go of mu_ only while a file is read
 * for the first time or another thread is doing so. relist keeps the table of files in step with
 * the folder and wakes the thread when there is new work. Names and display formats have a mutex
 * of their own, and the thread writes them to disk when it runs out of files and once more when it
 * ends.
 */
#include "history/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "base/log.h"
#include "exports/recorder/csv_text.h"
#include "history/file_index.h"

namespace tervano::history {
namespace {

using Clock = std::chrono::steady_clock;

// How far the rows of a file's local day may lie from that day's 00:00 UTC: zone offsets reach
// from -12 h to +14 h, and a day with a clock change has 25 hours.
constexpr Millis kDayReachBefore = 16 * 3'600'000LL;
// A day at UTC-12 starts 12 h after 00:00 UTC and, with 25 hours, ends 37 h after it; one at
// UTC+14 starts 14 h before. Both limits leave a margin beyond that.
constexpr Millis kDayReachAfter = 40 * 3'600'000LL;

// How long the indexing thread sleeps when it has nothing to do before it looks whether the known
// modules changed.
constexpr auto kIdleWake = std::chrono::seconds(1);

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is left with -1, so its destructor closes nothing and each descriptor is closed
  // once, even when a vector of them grows.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The middle of the bin that holds the median spacing; 0 when there is none.
Millis typicalSpacing(const FileIndex::Spacing& bins) {
  std::uint64_t total = 0;
  for (const auto n : bins) total += n;
  if (total == 0) return 0;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    seen += bins[i];
    // With counts 1, 3, 1 the total is 5: bin 0 gives 1 * 2 < 5, bin 1 gives 4 * 2 >= 5, so the
    // middle of bin 1 is returned.
    if (seen * 2 >= total) return (FileIndex::SpacingBinStart(i) + FileIndex::SpacingBinStart(i + 1)) / 2;
  }
  return 0;
}

std::string cellOf(const std::string& name, const std::string& unit) { return name + " [" + unit + "]"; }

}  // namespace

// Guarded by mu_, except path and name, which stay fixed once the entry is in the table and are
// read without the lock during the first scan. Ready falls back to Unread when the file no longer
// matches its index, Skipped when its size changes. Entries are shared so that a thread waiting on
// one keeps it alive after relist has dropped it.
struct History::Entry {
  enum class State { Unread, Indexing, Ready, Skipped };
  std::string path;
  FileName name;
  State state = State::Unread;
  std::unique_ptr<FileIndex> index;  // Ready only
  off_t skippedSize = -1;            // Skipped: the size it had; read again once that changes
  bool reportedRows = false;         // the skipped rows have been logged
  bool reportedFile = false;         // that it is no recording has been logged
};

std::shared_ptr<History> History::Create(Options options) {
  std::shared_ptr<History> h(new History(std::move(options)));
  if (auto known = LoadKnownModules(h->options_.folder)) {
    h->known_ = std::move(*known);
  } else {
    LOG_DEBUG("history: %s", known.error().msg.c_str());
  }
  // Started last, when known_ is filled without a lock. The thread gets a plain pointer: a shared
  // one would keep the history alive and its destructor, which joins the thread, would never run.
  if (h->options_.background) h->indexer_ = std::thread([raw = h.get()] { raw->indexLoop(); });
  return h;
}

History::History(Options options) : options_(std::move(options)) {}

History::~History() {
  {
    // The flag is set under the mutex so that the thread cannot check it, miss the notification
    // and then go to sleep.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (indexer_.joinable()) indexer_.join();
}

void History::Stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  stopping_ = true;
  changed_.notify_all();
  // Without a thread, or after an earlier Stop has joined it, the names are written here by the
  // caller.
  if (!indexer_.joinable()) {
    lk.unlock();
    saveKnownModules();
    return;
  }
  // The thread ends after the file it reads; a disk that hangs longer is left to the destructor.
  if (changed_.wait_until(lk, deadline, [this] { return indexerDone_; })) {
    lk.unlock();
    indexer_.join();
  }
}

void History::indexLoop() {
  pthread_setname_np(pthread_self(), "history");
  std::unique_lock lk(mu_);
  // The loop lists the folder only this once. Later files enter through the relist of a question
  // or of WaitIndexed, whose notification ends the idle wait.
  relist(true);
  while (!stopping_) {
    // The newest first: the page opens on the recent past.
    EntryPtr next;
    for (const auto& [name, e] : files_) {
      if (e->state != Entry::State::Unread) continue;
      if (!next || std::tie(e->name.date, e->name.n) > std::tie(next->name.date, next->name.n)) next = e;
    }
    if (next) {
      // The search starts afresh after each file, because ensure lets go of the lock and the table
      // or stopping_ may have changed meanwhile.
      ensure(lk, next);
      continue;
    }
    lk.unlock();
    saveKnownModules();
    lk.lock();
    // stopping_ is looked at again because a notification sent while the names were being written
    // found nobody waiting.
    if (!stopping_) changed_.wait_for(lk, kIdleWake);
  }
  lk.unlock();
  // Written before indexerDone_ is set, so a Stop that sees the flag knows this last save has been
  // attempted.
  saveKnownModules();
  lk.lock();
  indexerDone_ = true;
  changed_.notify_all();
}

void History::relist(bool force) {
  const auto now = Clock::now();
  if (!force && now - listedAt_ < kRelistInterval) return;
  // Noted before the folder is opened, so a folder that cannot be listed is also tried at most
  // once per interval by questions. The files known so far then stay in the table.
  listedAt_ = now;
  DIR* dir = ::opendir(options_.folder.c_str());
  if (!dir) {
    LOG_DEBUG("history: cannot list %s: %s", options_.folder.c_str(), std::strerror(errno));
    return;
  }
  std::set<std::string> seen;
  bool added = false;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    const auto parsed = parseFileName(name);
    if (!parsed || d->d_type == DT_DIR) continue;
    seen.insert(name);
    const auto it = files_.find(name);
    if (it == files_.end()) {
      auto e = std::make_shared<Entry>();
      e->path = options_.folder + "/" + name;
      e->name = *parsed;
      files_.emplace(name, std::move(e));
      added = true;
    } else if (it->second->state == Entry::State::Skipped) {
      // A file that was empty or half-written may have become a recording.
      struct stat st {};
      // A size recorded as -1 (unknown) differs from every real size, so such a file is tried
      // again at each listing.
      if (::fstatat(::dirfd(dir), name.c_str(), &st, 0) == 0 && st.st_size != it->second->skippedSize) {
        it->second->state = Entry::State::Unread;
        added = true;
      }
    }
  }
  ::closedir(dir);
  // Files gone from the folder leave the table; a thread still holding such an entry can finish
  // with it.
  std::erase_if(files_, [&seen](const auto& kv) { return !seen.contains(kv.first); });
  if (added) changed_.notify_all();
}

void History::reportSkipped(Entry& e) {
  const auto& s = e.index->SkippedRows();
  if (s.total() == 0 || e.reportedRows) return;
  e.reportedRows = true;
  LOG_DEBUG(
      "history: %s: skipped %llu rows (%llu cut short or of the wrong width, %llu with a value that "
      "is no number, %llu with a time that is no time of its day, %llu going back in time)",
      e.path.c_str(), static_cast<unsigned long long>(s.total()), static_cast<unsigned long long>(s.shape),
      static_cast<unsigned long long>(s.value), static_cast<unsigned long long>(s.time),
      static_cast<unsigned long long>(s.backwards));
}

// Returns with lk held and the entry either Ready and read up to its last whole line, or Skipped.
// A true result means the lock was released on the way, so whatever the caller checked earlier
// under it may no longer hold.
bool History::ensure(std::unique_lock<std::mutex>& lk, const EntryPtr& e) {
  bool released = false;
  for (;;) {
    switch (e->state) {
      case Entry::State::Skipped:
        return released;
      case Entry::State::Indexing:
        // A wake-up may be about another file, so the state is looked at again. Once it is Ready,
        // the pass through that case also takes rows appended since.
        changed_.wait(lk);
        released = true;
        continue;
      case Entry::State::Ready: {
        // Rows appended since: read under the lock, a few per second of recording.
        const Fd fd(e->path);
        // Update must not run beside other uses of the index, hence the lock. A file that cannot
        // be opened counts as a failed update: the index is dropped, the file opened afresh in the
        // same call, and if that fails too it ends as Skipped.
        const Error err =
            fd.ok() ? e->index->Update(fd.get()) : Error(Failure{e->path + ": " + std::strerror(errno)});
        if (!err) {
          reportSkipped(*e);
          return released;
        }
        LOG_DEBUG("history: %s; reading it again", err->msg.c_str());
        e->index.reset();
        e->state = Entry::State::Unread;
        continue;
      }
      case Entry::State::Unread:
        break;
    }
    // Set before the lock is released, so that a second thread waits for this scan instead of
    // starting its own.
    e->state = Entry::State::Indexing;
    lk.unlock();
    released = true;
    auto opened = FileIndex::Open(e->path, e->name);
    lk.lock();
    using Outcome = FileIndex::Opened::Outcome;
    if (opened.outcome == Outcome::Ok) {
      e->index = std::move(opened.index);
      e->state = Entry::State::Ready;
      reportSkipped(*e);
    } else {
      e->state = Entry::State::Skipped;
      e->skippedSize = opened.size;
      if (!e->reportedFile && opened.outcome != Outcome::Incomplete) {
        e->reportedFile = true;
        LOG_DEBUG("history: skipping %s: %s", e->path.c_str(), opened.why.c_str());
      }
    }
    // Wakes threads waiting for this file in ensure as well as WaitIndexed.
    changed_.notify_all();
    return released;
  }
}

// Oldest first, by date and then by number within the date. Needs mu_ held; the pointers returned
// remain usable after it is released, though the entries' states may change.
std::vector<History::EntryPtr> History::filesOf(std::uint32_t serial) const {
  std::vector<EntryPtr> out;
  for (const auto& [name, e] : files_)
    if (e->name.serial == serial) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const EntryPtr& a, const EntryPtr& b) {
    return std::tie(a->name.date, a->name.n) < std::tie(b->name.date, b->name.n);
  });
  return out;
}

std::vector<ModuleInfo> History::Modules() {
  std::unique_lock lk(mu_);
  relist(false);
  std::set<std::uint32_t> serials;
  for (const auto& [name, e] : files_) serials.insert(e->name.serial);

  std::vector<ModuleInfo> out;
  for (const std::uint32_t serial : serials) {
    const auto files = filesOf(serial);
    // The last reading and the channels: from the newest day that has readings; the first
    // reading from the oldest such day. Values are taken right after each ensure: another thread
    // may index a file again while this one waits.
    struct Seen {
      bool any = false;
      Millis first = std::numeric_limits<Millis>::max(), last = std::numeric_limits<Millis>::min();
      std::vector<HeaderChannel> channels;
    };
    // Goes through whole days and stops after the first with readings, since several files of one
    // date may each hold its first or last row. If the newest day has only a header, the day
    // before it is used. Channels are copied, because a later ensure may replace the index.
    const auto scanDay = [&](auto begin, auto end, Seen& seen) {
      for (auto it = begin; it != end;) {
        const std::string date = (*it)->name.date;
        for (; it != end && (*it)->name.date == date; ++it) {
          ensure(lk, *it);
          const auto& e = **it;
          if (e.state != Entry::State::Ready || !e.index->HasRows()) continue;
          seen.any = true;
          seen.first = std::min(seen.first, e.index->First());
          if (e.index->Last() > seen.last) {
            seen.last = e.index->Last();
            seen.channels = e.index->Channels();
          }
        }
        if (seen.any) return;
      }
    };
    Seen newest, oldest;
    scanDay(files.rbegin(), files.rend(), newest);
    if (!newest.any) continue;
    scanDay(files.begin(), files.end(), oldest);
    ModuleInfo m;
    m.serial = serial;
    // The lock may have been released between the two scans and a file lost its rows, so the
    // newest day's first reading stands in when the oldest scan found none.
    m.first = std::min(oldest.any ? oldest.first : newest.first, newest.first);
    m.last = newest.last;
    for (std::size_t i = 0; i < newest.channels.size(); ++i) {
      const auto& c = newest.channels[i];
      m.channels.push_back(
          {static_cast<int>(i + 1), c.name, c.unit, fmtOf(serial, newest.channels, i, m.name)});
    }
    // With no channels the loop above never calls fmtOf, which also fills in the device name.
    if (newest.channels.empty()) fmtOf(serial, newest.channels, 0, m.name);
    out.push_back(std::move(m));
  }
  return out;
}

std::string History::fmtOf(std::uint32_t serial, const std::vector<HeaderChannel>& channels,
                           std::size_t index, std::string& deviceName) {
  std::lock_guard lk(namesMu_);
  const auto it = known_.find(serial);
  if (it == known_.end()) return "";
  deviceName = it->second.name;
  if (index >= channels.size() || index >= it->second.channels.size()) return "";
  // Only while the channel is the one the format was given for.
  const auto& k = it->second.channels[index];
  // If the known channel is "Flow [l/min]" and the file's header says "Temp [C]" at that position,
  // the module was set up differently then and the format is withheld. The known text is cleaned
  // first so that it compares with the header's form.
  if (recorder::cleanText(cellOf(k.name, k.unit)) != cellOf(channels[index].name, channels[index].unit))
    return "";
  return k.format;
}

Answer History::Ask(const Question& q) {
  Answer answer;
  std::unique_lock lk(mu_);
  relist(false);
  std::vector<EntryPtr> files;
  for (const auto& e : filesOf(q.serial)) {
    const auto day = dateStartUtc(e->name.date);
    // For a question covering one UTC day D this keeps the files of D-1, D and D+1: D-1 may reach
    // to 16:00 of D, and D+1 may start at 08:00 of D, while D-2 ends by 08:00 of D-1's following
    // midnight less 16 h.
    if (day && *day - kDayReachBefore<q.to&& * day + kDayReachAfter> q.from) files.push_back(e);
  }
  // Until one pass over the files finds each current without letting go of the lock: what was
  // checked stays checked.
  for (bool again = true; again;) {
    again = false;
    // ensure stands before the || so that it runs for every file, even once again is true.
    for (const auto& e : files) again = ensure(lk, e) || again;
  }

  const auto channel = static_cast<std::size_t>(q.channel - 1);
  struct Open {
    // Borrowed from the entry; valid because mu_ stays held from here until the answer is
    // complete.
    const FileIndex* index;
    Fd fd;
  };
  std::vector<Open> open;
  for (const auto& e : files) {
    if (e->state != Entry::State::Ready || !e->index->HasRows() || e->index->Channels().size() <= channel)
      continue;
    if (e->index->Last() < q.from || e->index->First() >= q.to) continue;
    Fd fd(e->path);
    if (fd.ok()) open.push_back({e->index.get(), std::move(fd)});
  }

  std::uint64_t count = 0;
  // Rows count whether or not this channel has a valid value in them. With 1000 buckets asked,
  // 1000 rows come back as readings and 1001 as summaries.
  for (const auto& o : open) count += o.index->RowsIn(o.fd.get(), q.from, q.to);

  if (count > static_cast<std::uint64_t>(q.buckets)) {
    answer.kind = Answer::Kind::Buckets;
    answer.grid = BucketGrid{q.from, q.to, q.buckets};
    answer.buckets.resize(static_cast<std::size_t>(q.buckets));
    // All files add to the same buckets, so two files of one day merge without sorting.
    for (const auto& o : open) o.index->AddToBuckets(o.fd.get(), channel, answer.grid, answer.buckets);
    return answer;
  }

  std::vector<std::pair<Millis, float>> rows;
  rows.reserve(count);
  for (const auto& o : open) {
    o.index->ReadRows(o.fd.get(), channel, q.from, q.to, [&rows](Millis t, float v) {
      rows.emplace_back(t, std::isfinite(v) ? v : std::numeric_limits<float>::quiet_NaN());
      return true;
    });
  }
  // Files of two layouts of one day may take turns.
  if (open.size() > 1)
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

  // The module's usual spacing, over every file of it that is indexed.
  FileIndex::Spacing spacing{};
  // Files outside the asked range count too, so that a short range with few rows is still judged
  // by the module's usual pace.
  for (const auto& e : filesOf(q.serial)) {
    if (e->state != Entry::State::Ready) continue;
    const auto& bins = e->index->RowSpacing();
    for (std::size_t i = 0; i < bins.size(); ++i) spacing[i] += bins[i];
  }
  const Millis usual = typicalSpacing(spacing);
  // A usual spacing of 1000 ms gives a limit of 2500: a pause of 2500 is joined, one of 2501 is a
  // gap. Without a usual spacing no gap is marked.
  const auto gapLimit = usual > 0 ? static_cast<Millis>(std::ceil(static_cast<double>(usual) * kGapFactor))
                                  : std::numeric_limits<Millis>::max();
  answer.readings.reserve(rows.size() + 16);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows at 10000 and 16000 with a limit of 2500 get a NaN point at 13000, which keeps the time
    // order.
    if (i > 0 && rows[i].first - rows[i - 1].first > gapLimit)
      answer.readings.emplace_back(rows[i - 1].first + (rows[i].first - rows[i - 1].first) / 2,
                                   std::numeric_limits<float>::quiet_NaN());
    answer.readings.push_back(rows[i]);
  }
  return answer;
}

void History::DeviceAppeared(const readings::DevicePtr& device) {
  KnownModule m{recorder::cleanText(device->name), {}};
  for (const auto& c : device->channels)
    m.channels.push_back(
        {recorder::cleanText(c.name), recorder::cleanText(c.unit), recorder::cleanText(c.format)});
  {
    std::lock_guard lk(namesMu_);
    auto& known = known_[device->serial];
    // A module that appears again unchanged causes no write.
    if (known == m) return;
    known = std::move(m);
    knownDirty_ = true;
  }
  // The indexing thread writes the file; without one (tests), the caller's next WaitIndexed does.
}

// Takes a copy under the lock and writes it after, so DeviceAppeared never waits for the disk. The
// flag is cleared with the copy: a change that arrives during the write sets it again for the next
// call.
void History::saveKnownModules() {
  KnownModules copy;
  {
    std::lock_guard lk(namesMu_);
    if (!knownDirty_) return;
    knownDirty_ = false;
    copy = known_;
  }
  if (auto err = SaveKnownModules(options_.folder, copy)) LOG_DEBUG("history: %s", err->msg.c_str());
}

void History::WaitIndexed() {
  std::unique_lock lk(mu_);
  relist(true);
  if (!options_.background) {
    // Walks a copy of the table, since ensure may release the lock and another thread's relist may
    // then add or erase entries.
    for (const auto& [name, e] : std::map(files_)) ensure(lk, e);
    lk.unlock();
    saveKnownModules();
    return;
  }
  changed_.wait(lk, [this] {
    return std::none_of(files_.begin(), files_.end(), [](const auto& kv) {
      return kv.second->state == Entry::State::Unread || kv.second->state == Entry::State::Indexing;
    });
  });
}

std::size_t History::IndexBytes() {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [name, e] : files_)
    if (e->index) n += e->index->MemoryBytes() + sizeof(Entry) + e->path.capacity();
  return n;
}

}  // namespace tervano::history
