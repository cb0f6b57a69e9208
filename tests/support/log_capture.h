// LogCapture: sends the process log into a memory file for one test and reads it back as
// (level, message) records. A descriptor that is no terminal gets the key=value layout.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tervano::usb::testing {

struct LogLine {
  std::string level;  // "error", "warning", "debug", ...
  std::string msg;
};

class LogCapture {
 public:
  explicit LogCapture(log::Level level) : fd_(memfd_create("log", 0)), prev_(log::level()) {
    log::setLevel(level);
    log::setOutputForTest(fd_);
  }
  ~LogCapture() {
    log::setOutputForTest(1);
    log::setLevel(prev_);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void setLevel(log::Level level) { log::setLevel(level); }

  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (ssize_t n; (n = pread(fd_, buf, sizeof buf, off)) > 0; off += n) out.append(buf, n);
    return out;
  }

  std::vector<LogLine> lines() const {
    std::vector<LogLine> out;
    const std::string t = text();
    for (size_t at = 0; at < t.size();) {
      size_t end = t.find('\n', at);
      if (end == std::string::npos) end = t.size();
      out.push_back(parse(std::string_view(t).substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }

  // Lines whose message contains `part` (any level when `level` is empty).
  int count(std::string_view part, std::string_view level = {}) const {
    int n = 0;
    for (const LogLine& l : lines())
      if (l.msg.find(part) != std::string::npos && (level.empty() || l.level == level)) ++n;
    return n;
  }

  // Lines whose message is exactly `msg`.
  int countExact(std::string_view msg, std::string_view level = {}) const {
    int n = 0;
    for (const LogLine& l : lines())
      if (l.msg == msg && (level.empty() || l.level == level)) ++n;
    return n;
  }

  // Index of the first line whose message is exactly `msg`, or -1.
  int indexOf(std::string_view msg) const {
    const auto all = lines();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].msg == msg) return static_cast<int>(i);
    return -1;
  }

 private:
  // key=value pairs separated by blanks; a value with other characters is in double quotes.
  static LogLine parse(std::string_view line) {
    LogLine out;
    size_t i = 0;
    while (i < line.size()) {
      const size_t eq = line.find('=', i);
      if (eq == std::string_view::npos) break;
      const std::string_view key = line.substr(i, eq - i);
      std::string value;
      i = eq + 1;
      if (i < line.size() && line[i] == '"') {
        for (++i; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i] == 't' ? '\t' : line[i];
          } else {
            value += line[i];
          }
        }
        ++i;
      } else {
        const size_t sp = line.find(' ', i);
        value = line.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i);
        i = sp == std::string_view::npos ? line.size() : sp;
      }
      if (key == "level") out.level = value;
      if (key == "msg") out.msg = value;
      while (i < line.size() && line[i] == ' ') ++i;
    }
    return out;
  }

  int fd_;
  log::Level prev_;
};

}  // namespace tervano::usb::testing
