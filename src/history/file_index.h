// FileIndex: what the history keeps of one recording file so that it can answer without reading
// the whole file again: per minute, where its rows start in the file, how many there are and, per
// channel, the summary of their valid values; the time of the first and the last row; how the rows
// are spaced. The file stays the record: the index holds no value that is not in the file, and a
// reading is always read again from the file when it is asked for.
//
// Rows are taken in file order. A row is skipped (and counted) when it is damaged (cut short, the
// wrong number of fields, a value that is no number, a time that is no time or not on the file's
// day) or when its time is not after the time of the last row taken (the clock was set back): the
// rows taken are strictly in time order, so that a range of time is a range of bytes.
//
// Not thread-safe: the owner serialises Update() against every other call.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "history/bucket_grid.h"
#include "history/recording_text.h"
#include "history/summary.h"

namespace tervano::history {

class FileIndex {
 public:
  // Reads the header and indexes every whole row. Ok: `index` is set. Incomplete: the file has no
  // whole first line yet (it is being created). NotOurs: the first line is no recording header.
  // Failed: the file cannot be read; `why` says why.
  struct Opened {
    enum class Outcome { Ok, Incomplete, NotOurs, Failed } outcome = Outcome::Failed;
    std::unique_ptr<FileIndex> index;
    std::string why;
    off_t size = -1;  // the file's size when it was opened; -1 when unknown
  };
  static Opened Open(const std::string& path, const FileName& name);

  // The file's header has been read already: its channels and where the rows start.
  FileIndex(std::string path, FileName name, std::vector<HeaderChannel> channels, off_t rowsStart);

  // Takes the whole lines appended since the last call (a last line without its line end is
  // being written, or is what a crash left: it waits). Returns a failure when the file cannot be
  // read or is no longer the file indexed so far (replaced, cut shorter, rewritten): then the
  // owner starts over with a new index.
  Error Update(int fd);

  const std::string& Path() const { return path_; }
  const FileName& Name() const { return name_; }
  const std::vector<HeaderChannel>& Channels() const { return channels_; }
  bool HasRows() const { return !rows_.empty(); }
  Millis First() const { return first_; }  // with HasRows() only
  Millis Last() const { return last_; }    // with HasRows() only

  // Rows skipped so far, by reason.
  struct Skipped {
    std::uint64_t shape = 0, time = 0, value = 0, backwards = 0;
    std::uint64_t total() const { return shape + time + value + backwards; }
  };
  const Skipped& SkippedRows() const { return skipped_; }

  // Rows taken in [a, b).
  std::uint64_t RowsIn(int fd, Millis a, Millis b) const;
  // Adds the valid values of channel index `channel` in the grid's range to their buckets
  // (`buckets` has grid.count entries): the summary of a minute that lies inside one bucket, the
  // single rows of a minute that a bucket edge cuts, read from the file. `fd` must be this file.
  void AddToBuckets(int fd, std::size_t channel, const BucketGrid& grid, std::span<Summary> buckets) const;

  // Calls `fn(time, value)` for every row taken in [a, b), in time order, with the value of channel
  // index `channel` (NaN when it holds no valid value). Stops early when fn returns false. Rows
  // the file no longer holds in the form indexed are left out. `fd` must be this file.
  void ReadRows(int fd, std::size_t channel, Millis a, Millis b,
                const std::function<bool(Millis, float)>& fn) const;

  // The minutes this file has rows in: [FirstMinute(), EndMinute()); the summary of one of them.
  Millis FirstMinute() const { return firstMinute_; }
  Millis EndMinute() const { return firstMinute_ + static_cast<Millis>(rows_.size()); }
  const Summary& MinuteSummary(std::size_t channel, Millis minute) const {
    return summaries_[channel][static_cast<std::size_t>(minute - firstMinute_)];
  }
  std::uint32_t MinuteRows(Millis minute) const {
    return rows_[static_cast<std::size_t>(minute - firstMinute_)];
  }

  // The spacing of the rows as a histogram: bin i counts the intervals between consecutive rows
  // taken whose length in milliseconds lies in [SpacingBinStart(i), SpacingBinStart(i + 1)).
  static constexpr std::size_t kSpacingBins = 232;
  using Spacing = std::array<std::uint32_t, kSpacingBins>;
  const Spacing& RowSpacing() const { return spacing_; }
  static Millis SpacingBinStart(std::size_t bin);
  static std::size_t SpacingBin(Millis interval);

  // Bytes of memory the index holds, for the benchmark's account.
  std::size_t MemoryBytes() const;

 private:
  void take(Millis t, const float* values, off_t offset);
  // Reads the lines of [from, to) and calls fn(line, offset of the line); false from fn stops.
  // Returns the offset after the last whole line handed over.
  Result<off_t> forEachLine(int fd, off_t from, off_t to,
                            const std::function<bool(std::string_view, off_t)>& fn) const;
  // Byte range of the rows of minutes [ma, mb] (clamped to the minutes held).
  std::pair<off_t, off_t> bytesOf(Millis ma, Millis mb) const;

  std::string path_;
  FileName name_;
  std::vector<HeaderChannel> channels_;
  off_t rowsStart_;

  // Where the file was left: the offset after the last whole line, and the bytes before it, which
  // must still be there when the file is read on.
  off_t scanned_;
  std::string tail_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool updated_ = false;

  Millis first_ = 0, last_ = 0;
  Millis firstMinute_ = 0;
  std::vector<off_t> offsets_;                   // per minute: the first row taken in it or later
  std::vector<std::uint32_t> rows_;              // per minute: rows taken
  std::vector<std::vector<Summary>> summaries_;  // per channel, per minute
  Skipped skipped_;
  Spacing spacing_{};
};

}  // namespace tervano::history
