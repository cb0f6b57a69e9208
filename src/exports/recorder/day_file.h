// One recording file on disk: the rows of one module, one channel layout and one local day, in
// DIR/<serial>_<date>.csv or, when a file of that name already holds another layout, in the next
// free DIR/<serial>_<date>_2.csv, _3.csv, ... Whole rows are never changed: rows are only ever
// appended, each with one write(2) to a descriptor opened with O_APPEND, so a killed program
// leaves whole rows behind; the head of a row that a crashed machine left is cut off on opening.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tervano::recorder {

class DayFile {
 public:
  // Opens the first of DIR/<serial>_<date>.csv, DIR/<serial>_<date>_2.csv, ... that either starts
  // with exactly `header` (appending after its last row; a last row cut short by a crash, the bytes
  // after the last line end, is cut off first and logged with its size) or is empty or missing
  // (then it is created and `header` written). `dir` must exist: a missing folder is an error, never
  // created here. The failure names the file.
  static Result<DayFile> Open(const std::string& dir, std::uint32_t serial, const std::string& date,
                              const std::string& header);

  DayFile(DayFile&& other) noexcept;
  DayFile& operator=(DayFile&& other) noexcept;
  DayFile(const DayFile&) = delete;
  DayFile& operator=(const DayFile&) = delete;
  ~DayFile();

  // Appends `line` (one or more whole lines) with a single write. When only part of it fits (disk
  // full, file-size limit), the part is cut off again, so the file still ends with a whole row;
  // the failure says why.
  Error Append(std::string_view line);

  // fdatasync(2), and for a file created by Open also the folder that names it: what was appended
  // is on the disk when it returns without failure.
  Error Sync();

  // True once the file is no longer in any folder: removed, or its folder removed. Rows appended
  // after that would be lost when the descriptor closes.
  bool Unlinked() const;

  const std::string& Path() const { return path_; }

 private:
  DayFile(int fd, std::string path, std::string dir)
      : fd_(fd), path_(std::move(path)), dir_(std::move(dir)) {}

  int fd_ = -1;
  std::string path_;
  std::string dir_;
  bool dirUnsynced_ = false;  // created here; the folder's entry is not on the disk yet
};

// DIR/<serial>_<date>.csv for n = 1, DIR/<serial>_<date>_<n>.csv after that.
std::string dayFilePath(const std::string& dir, std::uint32_t serial, const std::string& date, int n);

}  // namespace tervano::recorder
