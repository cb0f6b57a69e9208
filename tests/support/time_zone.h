// ScopedTimeZone: TZ set for the life of the object and the one before restored afterwards, for
// tests of the local time forms. TZ is process-wide: tests that use it must not run threads that
// read local time meanwhile.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace tervano::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    set(tz);
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  // Another zone for the rest of the object's life.
  void set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace tervano::testing
