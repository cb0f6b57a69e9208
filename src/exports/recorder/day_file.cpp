#include "exports/recorder/day_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/strfmt.h"
#include "exports/recorder/csv_text.h"

namespace tervano::recorder {
namespace {

// Layouts one module may show in one day before the recorder gives up on it; far beyond a module
// that is re-plugged with another configuration now and then.
constexpr int kMaxFilesPerDay = 999;

// Another program may create the same file between our look and our O_EXCL create; then we look
// again, a few times.
constexpr int kCreateRaces = 3;

Failure ioFailure(const char* what, const std::string& path, int err) {
  return Failure{strprintf("cannot %s %s: %s", what, path.c_str(), std::strerror(err))};
}

enum class Content { Empty, Ours, Other };

// Whether the file starts with `header`. A header ends with a line end outside quotes, so a file
// starting with it has exactly this header line, not a longer one.
Result<Content> contentOf(int fd, const std::string& path, const std::string& header, off_t size) {
  if (size == 0) return Content::Empty;
  if (size < static_cast<off_t>(header.size())) return Content::Other;
  std::string start(header.size(), '\0');
  std::size_t got = 0;
  while (got < start.size()) {
    const ssize_t n = ::pread(fd, start.data() + got, start.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ioFailure("read", path, errno);
    if (n == 0) return Content::Other;
    got += static_cast<std::size_t>(n);
  }
  return start == header ? Content::Ours : Content::Other;
}

// The length of the file up to and including its last line end at or after `from`; `size` when the
// file ends with one. The file's header ends with a line end, so there is one at `from` or later.
Result<off_t> wholeLinesEnd(int fd, const std::string& path, off_t from, off_t size) {
  char buf[4096];
  for (off_t end = size; end > from;) {
    const off_t start = std::max(from, end - static_cast<off_t>(sizeof buf));
    const auto want = static_cast<std::size_t>(end - start);
    const ssize_t n = ::pread(fd, buf, want, start);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ioFailure("read", path, errno);
    if (static_cast<std::size_t>(n) != want)
      return Failure{strprintf("cannot read %s: it shrank", path.c_str())};
    for (auto i = static_cast<off_t>(want); i > 0; --i)
      if (buf[i - 1] == '\n') return start + i;
    end = start;
  }
  return from;
}

}  // namespace

std::string dayFilePath(const std::string& dir, std::uint32_t serial, const std::string& date, int n) {
  return n == 1 ? strprintf("%s/%u_%s.csv", dir.c_str(), serial, date.c_str())
                : strprintf("%s/%u_%s_%d.csv", dir.c_str(), serial, date.c_str(), n);
}

Result<DayFile> DayFile::Open(const std::string& dir, std::uint32_t serial, const std::string& date,
                              const std::string& header) {
  for (int n = 1; n <= kMaxFilesPerDay; ++n) {
    std::string path = dayFilePath(dir, serial, date, n);
    for (int race = 0; race < kCreateRaces; ++race) {
      // Read and write: the header of an existing file decides whether it is ours.
      int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
      bool created = false;
      if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return ioFailure("create", path, errno);
        created = true;
      }
      if (fd < 0) return ioFailure("open", path, errno);
      DayFile file(fd, std::move(path), dir);
      file.dirUnsynced_ = created;

      struct stat st {};
      if (::fstat(fd, &st) != 0) return ioFailure("read", file.path_, errno);
      const auto content = contentOf(fd, file.path_, header, st.st_size);
      if (!content) return content.error();
      switch (*content) {
        case Content::Empty:
          // New, or left empty by a start that could not write the header.
          if (auto err = file.Append(header)) return *err;
          return file;
        case Content::Ours: {
          // A crash inside a row leaves its head behind; it was never a whole reading, and with a
          // line end it would read as a plausible but wrong value.
          const auto whole = wholeLinesEnd(fd, file.path_, static_cast<off_t>(header.size()) - 1, st.st_size);
          if (!whole) return whole.error();
          if (*whole < st.st_size) {
            if (::ftruncate(fd, *whole) != 0)
              return ioFailure("cut the unfinished row off", file.path_, errno);
            LOG_INFO("recording: %s ended in a row cut short; removed its %lld bytes", file.path_.c_str(),
                     static_cast<long long>(st.st_size - *whole));
          }
          return file;
        }
        case Content::Other:
          break;
      }
      break;  // the file of another layout: try the next name
    }
  }
  return Failure{strprintf("cannot record module %u on %s: %d files with other channels exist already",
                           serial, date.c_str(), kMaxFilesPerDay)};
}

DayFile::DayFile(DayFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      dir_(std::move(other.dir_)),
      dirUnsynced_(other.dirUnsynced_) {}

DayFile& DayFile::operator=(DayFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    dir_ = std::move(other.dir_);
    dirUnsynced_ = other.dirUnsynced_;
  }
  return *this;
}

DayFile::~DayFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error DayFile::Append(std::string_view line) {
  const ssize_t n = ::write(fd_, line.data(), line.size());
  if (n == static_cast<ssize_t>(line.size())) return std::nullopt;
  if (n < 0) return ioFailure("write", path_, errno);
  // Only the head of the line fits. O_APPEND put it at the end, so the file is now n bytes longer
  // than before the write: cut them off again. (Another program appending to the same file at the
  // same moment is not supported.)
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_size >= n) (void)::ftruncate(fd_, st.st_size - n);
  return Failure{strprintf("cannot write %s: only %zd of %zu bytes fit (disk full or file size limit)",
                           path_.c_str(), n, line.size())};
}

Error DayFile::Sync() {
  if (::fdatasync(fd_) != 0) return ioFailure("write", path_, errno);
  if (dirUnsynced_) {
    // A new file's name lives in the folder: without this, a crash could keep the rows but lose
    // the name that leads to them.
    const int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) {
      const int err = errno;
      if (dfd >= 0) ::close(dfd);
      return ioFailure("write the folder entry of", path_, err);
    }
    ::close(dfd);
    dirUnsynced_ = false;
  }
  return std::nullopt;
}

bool DayFile::Unlinked() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

}  // namespace tervano::recorder
