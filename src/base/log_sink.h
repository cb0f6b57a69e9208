// The logger's seam: a sink set here receives every line that passes the level, instead of standard
// output, together with everything the line's layout needs. The program itself never sets one; its
// lines always go to standard output's queue. Tests record lines, or lay them out with layoutFor and
// formatLine and write them to a descriptor of their own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/log.h"

namespace tervano::log {

// One line as it was logged, before any layout.
struct Record {
  Level level;
  std::string_view caller;                     // the caller field, "file:line:function:"
  std::string_view msg;                        // the message as given, its own line end included
  std::chrono::steady_clock::time_point at;    // for the terminal layout's seconds since init()
  std::chrono::system_clock::time_point wall;  // for the key=value layout's local time
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called once per line on the thread that logged, under the logger's lock: lines arrive one at a
  // time and in the order they were logged. Must not log.
  virtual void consume(const Record& r) = 0;
};

// Every line goes to `sink` from now on; nullptr sends them to standard output again. The sink must
// stay alive until it is replaced. Any thread.
void setSink(Sink* sink);

enum class Layout { Terminal, KeyValue };

// The layout for lines written to `fd`: Terminal when the terminal driver answers for it (the call
// fails on anything but a terminal), otherwise KeyValue.
Layout layoutFor(int fd);

// The whole line of `r` in `layout`, line end included: what standard output gets. Any thread.
std::string formatLine(Layout layout, const Record& r);

}  // namespace tervano::log
