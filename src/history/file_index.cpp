#include "history/file_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/strfmt.h"

namespace tervano::history {
namespace {

// One read of the file: large enough that a day of one module takes a few reads, small enough
// that a query for a few rows does not read much more than them.
constexpr std::size_t kReadChunk = 256 * 1024;

// A line longer than this is no row of ours; it is handed over once, to be refused, and skipped.
constexpr std::size_t kMaxLine = 64 * 1024;

// The bytes before the end of what was read that must still be there when the file is read on:
// enough to tell a file that was rewritten from one that only grew.
constexpr std::size_t kTailCheck = 64;

Failure readFailure(const std::string& path, int err) {
  return Failure{strprintf("cannot read %s: %s", path.c_str(), std::strerror(err))};
}

std::string readAt(int fd, off_t at, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// A header of 255 channels with the longest names a module can report stays below this; a first
// line that is longer is no header of ours.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

enum class HeaderRead { Ok, Incomplete, NotOurs, Failed };

// The first line of the file, up to its line end outside quotes (a name in an older recording may
// hold a quoted line break). rowsStart: the offset after it.
HeaderRead readHeader(int fd, std::vector<HeaderChannel>& channels, off_t& rowsStart) {
  std::string head;
  bool quoted = false;
  char buf[8192];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return HeaderRead::Failed;
    if (n == 0) return HeaderRead::Incomplete;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '"') quoted = !quoted;
      if (buf[i] == '\n' && !quoted) {
        head.append(buf, static_cast<std::size_t>(i));
        auto parsed = parseHeader(head);
        if (!parsed) return HeaderRead::NotOurs;
        channels = std::move(*parsed);
        rowsStart = at + i + 1;
        return HeaderRead::Ok;
      }
    }
    head.append(buf, static_cast<std::size_t>(n));
    at += n;
    if (head.size() > kMaxHeaderBytes) return HeaderRead::NotOurs;
  }
}

}  // namespace

FileIndex::Opened FileIndex::Open(const std::string& path, const FileName& name) {
  using Outcome = Opened::Outcome;
  Opened out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.why = std::strerror(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) out.size = st.st_size;
  std::vector<HeaderChannel> channels;
  off_t rowsStart = 0;
  switch (readHeader(fd, channels, rowsStart)) {
    case HeaderRead::Ok: {
      auto index = std::make_unique<FileIndex>(path, name, std::move(channels), rowsStart);
      if (auto err = index->Update(fd)) {
        out.why = err->msg;
      } else {
        out.outcome = Outcome::Ok;
        out.index = std::move(index);
      }
      break;
    }
    case HeaderRead::Incomplete:
      out.outcome = Outcome::Incomplete;
      out.why = "it has no whole first line yet";
      break;
    case HeaderRead::NotOurs:
      out.outcome = Outcome::NotOurs;
      out.why = "its first line is no recording header";
      break;
    case HeaderRead::Failed:
      out.why = std::strerror(errno);
      break;
  }
  ::close(fd);
  return out;
}

FileIndex::FileIndex(std::string path, FileName name, std::vector<HeaderChannel> channels, off_t rowsStart)
    : path_(std::move(path)),
      name_(std::move(name)),
      channels_(std::move(channels)),
      rowsStart_(rowsStart),
      scanned_(rowsStart),
      summaries_(channels_.size()) {}

Millis FileIndex::SpacingBinStart(std::size_t bin) {
  if (bin < 8) return static_cast<Millis>(bin);
  const std::size_t octave = bin / 8 + 2, sub = bin % 8;
  return static_cast<Millis>(8 + sub) << (octave - 3);
}

std::size_t FileIndex::SpacingBin(Millis interval) {
  if (interval < 8) return interval < 0 ? 0 : static_cast<std::size_t>(interval);
  const int octave = 63 - __builtin_clzll(static_cast<unsigned long long>(interval));
  const std::size_t bin = static_cast<std::size_t>(octave - 2) * 8 + ((interval >> (octave - 3)) & 7);
  return std::min(bin, kSpacingBins - 1);
}

Result<off_t> FileIndex::forEachLine(int fd, off_t from, off_t to,
                                     const std::function<bool(std::string_view, off_t)>& fn) const {
  std::string buf;
  off_t bufStart = from;  // the file offset of buf[0]
  off_t pos = from;       // the next byte to read
  off_t done = from;      // after the last whole line
  bool skippingLong = false;
  while (pos < to) {
    const std::size_t old = buf.size();
    const auto want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(kReadChunk), to - pos));
    buf.resize(old + want);
    const ssize_t n = ::pread(fd, buf.data() + old, want, pos);
    if (n < 0 && errno == EINTR) {
      buf.resize(old);
      continue;
    }
    if (n < 0) return readFailure(path_, errno);
    buf.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;  // shorter than it was a moment ago: the caller finds out
    pos += n;
    std::size_t start = 0;
    while (const void* nl = std::memchr(buf.data() + start, '\n', buf.size() - start)) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
      const bool skip = std::exchange(skippingLong, false);
      if (!skip &&
          !fn(std::string_view(buf.data() + start, end - start), bufStart + static_cast<off_t>(start)))
        return bufStart + static_cast<off_t>(end + 1);
      start = end + 1;
      done = bufStart + static_cast<off_t>(start);
    }
    buf.erase(0, start);
    bufStart += static_cast<off_t>(start);
    if (buf.size() > kMaxLine) {
      if (!skippingLong) (void)fn(buf, bufStart);
      skippingLong = true;
      bufStart += static_cast<off_t>(buf.size());
      buf.clear();
    }
  }
  return done;
}

Error FileIndex::Update(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return readFailure(path_, errno);
  if (updated_ && (st.st_dev != dev_ || st.st_ino != ino_)) return Failure{path_ + " was replaced"};
  if (st.st_size < scanned_) return Failure{path_ + " is shorter than before"};
  if (!tail_.empty() && readAt(fd, scanned_ - static_cast<off_t>(tail_.size()), tail_.size()) != tail_)
    return Failure{path_ + " was rewritten"};
  const bool first = !updated_;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  updated_ = true;
  if (st.st_size == scanned_) return std::nullopt;

  std::vector<float> values(channels_.size());
  const auto end = forEachLine(fd, scanned_, st.st_size, [&](std::string_view line, off_t offset) {
    Millis t = 0;
    switch (parseRow(line, name_.date, t, values)) {
      case RowFault::None:
        break;
      case RowFault::Shape:
        ++skipped_.shape;
        return true;
      case RowFault::Time:
        ++skipped_.time;
        return true;
      case RowFault::Value:
        ++skipped_.value;
        return true;
    }
    if (!rows_.empty() && t <= last_) {
      ++skipped_.backwards;
      return true;
    }
    take(t, values.data(), offset);
    return true;
  });
  if (!end) return end.error();
  scanned_ = *end;
  const auto keep = static_cast<std::size_t>(std::min<off_t>(scanned_ - rowsStart_, kTailCheck));
  tail_ = readAt(fd, scanned_ - static_cast<off_t>(keep), keep);
  if (first) {
    // Most files are finished days that never grow again.
    offsets_.shrink_to_fit();
    rows_.shrink_to_fit();
    for (auto& s : summaries_) s.shrink_to_fit();
  }
  return std::nullopt;
}

void FileIndex::take(Millis t, const float* values, off_t offset) {
  const Millis m = minuteOf(t);
  if (rows_.empty()) {
    firstMinute_ = m;
    first_ = t;
  } else {
    ++spacing_[SpacingBin(t - last_)];
  }
  while (EndMinute() <= m) {
    offsets_.push_back(offset);
    rows_.push_back(0);
    for (auto& s : summaries_) s.emplace_back();
  }
  const auto i = static_cast<std::size_t>(m - firstMinute_);
  ++rows_[i];
  for (std::size_t c = 0; c < summaries_.size(); ++c)
    if (std::isfinite(values[c])) summaries_[c][i].add(values[c]);
  last_ = t;
}

std::pair<off_t, off_t> FileIndex::bytesOf(Millis ma, Millis mb) const {
  ma = std::max(ma, firstMinute_);
  mb = std::min(mb, EndMinute() - 1);
  if (rows_.empty() || ma > mb) return {0, 0};
  const off_t start = offsets_[static_cast<std::size_t>(ma - firstMinute_)];
  const auto next = static_cast<std::size_t>(mb + 1 - firstMinute_);
  return {start, next < offsets_.size() ? offsets_[next] : scanned_};
}

void FileIndex::ReadRows(int fd, std::size_t channel, Millis a, Millis b,
                         const std::function<bool(Millis, float)>& fn) const {
  if (rows_.empty() || a >= b) return;
  const auto [start, end] = bytesOf(minuteOf(a), minuteOf(b - 1));
  if (start >= end) return;
  // Every row of a file without skipped rows was taken: only the time and the one value need
  // reading. Otherwise each row is judged again as Update judged it.
  const bool clean = skipped_.total() == 0;
  std::vector<float> values(clean ? 0 : channels_.size());
  Millis lastTaken = std::numeric_limits<Millis>::min();
  (void)forEachLine(fd, start, end, [&](std::string_view line, off_t) {
    Millis t = 0;
    float v = 0;
    if (clean) {
      if (parseRowValue(line, channels_.size(), channel, t, v) != RowFault::None) return true;
    } else {
      if (parseRow(line, name_.date, t, values) != RowFault::None) return true;
      v = values[channel];
    }
    // The first row of a minute was taken, so from it on this is the same judgement as Update's.
    if (t <= lastTaken) return true;
    lastTaken = t;
    if (t < a) return true;
    if (t >= b) return false;
    return fn(t, v);
  });
}

std::uint64_t FileIndex::RowsIn(int fd, Millis a, Millis b) const {
  if (rows_.empty() || a >= b || channels_.empty()) return 0;
  std::uint64_t n = 0;
  const Millis m0 = std::max(minuteOf(a), firstMinute_), m1 = std::min(minuteOf(b - 1), EndMinute() - 1);
  for (Millis m = m0; m <= m1; ++m) {
    const std::uint32_t rows = MinuteRows(m);
    if (rows == 0) continue;
    const Millis ms = m * kMinuteMs, me = ms + kMinuteMs;
    if (ms >= a && me <= b) {
      n += rows;
    } else {
      ReadRows(fd, 0, std::max(a, ms), std::min(b, me), [&n](Millis, float) {
        ++n;
        return true;
      });
    }
  }
  return n;
}

void FileIndex::AddToBuckets(int fd, std::size_t channel, const BucketGrid& grid,
                             std::span<Summary> buckets) const {
  if (rows_.empty()) return;
  const Millis lo = std::max(grid.from, first_), hi = std::min(grid.to, last_ + 1);
  if (lo >= hi) return;
  // Neighbouring cut minutes are read in one go: with buckets narrower than a minute, that is one
  // read of the whole range.
  bool pending = false;
  Millis rawFrom = 0;
  const auto readPending = [&](Millis untilMinute) {
    if (!pending) return;
    pending = false;
    ReadRows(fd, channel, std::max(grid.from, rawFrom * kMinuteMs),
             std::min(grid.to, untilMinute * kMinuteMs), [&](Millis t, float v) {
               if (std::isfinite(v)) buckets[static_cast<std::size_t>(grid.bucketOf(t))].add(v);
               return true;
             });
  };
  const Millis m0 = minuteOf(lo), m1 = minuteOf(hi - 1);
  for (Millis m = m0; m <= m1; ++m) {
    if (MinuteRows(m) == 0) continue;
    const Millis ms = m * kMinuteMs, me = ms + kMinuteMs;
    if (ms >= grid.from && me <= grid.to && grid.bucketOf(ms) == grid.bucketOf(me - 1)) {
      readPending(m);
      buckets[static_cast<std::size_t>(grid.bucketOf(ms))].merge(MinuteSummary(channel, m));
    } else if (!pending) {
      pending = true;
      rawFrom = m;
    }
  }
  readPending(m1 + 1);
}

std::size_t FileIndex::MemoryBytes() const {
  std::size_t n = sizeof *this + path_.capacity() + tail_.capacity() + offsets_.capacity() * sizeof(off_t) +
                  rows_.capacity() * sizeof(std::uint32_t);
  for (const auto& c : channels_) n += sizeof c + c.name.capacity() + c.unit.capacity();
  for (const auto& s : summaries_) n += sizeof s + s.capacity() * sizeof(Summary);
  return n;
}

}  // namespace tervano::history
