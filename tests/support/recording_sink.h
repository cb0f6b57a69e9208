// RecordingSink: the test double of the log's output. While it lives, every line logged at its level
// or above is recorded with its level and message instead of being written; afterwards the lines go
// to the output again and the level is what it was.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/log_sink.h"

namespace tervano::testing {

struct LogLine {
  log::Level level;
  std::string msg;
};

class RecordingSink final : public log::Sink {
 public:
  explicit RecordingSink(log::Level level) : prev_(log::level()) {
    log::setLevel(level);
    log::setSink(this);
  }
  ~RecordingSink() override {
    log::setSink(nullptr);
    log::setLevel(prev_);
  }
  RecordingSink(const RecordingSink&) = delete;
  RecordingSink& operator=(const RecordingSink&) = delete;

  void consume(const log::Record& r) override {
    std::lock_guard lk(mu_);
    lines_.push_back({r.level, std::string(r.msg)});
  }

  std::vector<LogLine> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

  // Every message on a line of its own, for messages of failed checks.
  std::string text() const {
    std::string out;
    for (const LogLine& l : lines()) out += l.msg + "\n";
    return out;
  }

  // Lines whose message contains `part`.
  int count(std::string_view part) const {
    return countIf([&](const LogLine& l) { return l.msg.find(part) != std::string::npos; });
  }
  int count(std::string_view part, log::Level level) const {
    return countIf(
        [&](const LogLine& l) { return l.level == level && l.msg.find(part) != std::string::npos; });
  }

  // Lines whose message is exactly `msg`.
  int countExact(std::string_view msg) const {
    return countIf([&](const LogLine& l) { return l.msg == msg; });
  }
  int countExact(std::string_view msg, log::Level level) const {
    return countIf([&](const LogLine& l) { return l.level == level && l.msg == msg; });
  }

  // Index of the first line whose message is exactly `msg`, or -1.
  int indexOf(std::string_view msg) const {
    const auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].msg == msg) return static_cast<int>(i);
    return -1;
  }

 private:
  template <class Pred>
  int countIf(Pred pred) const {
    int n = 0;
    for (const LogLine& l : lines()) n += pred(l) ? 1 : 0;
    return n;
  }

  log::Level prev_;
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;  // guarded by mu_
};

}  // namespace tervano::testing
