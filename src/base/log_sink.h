// The logger's seam for tests: a sink set here receives every line that passes the level, instead
// of the output. The program itself never sets one; its lines always go to standard output.
#pragma once

#include <string_view>

#include "base/log.h"

namespace tervano::log {

// One line as it was logged, before any layout.
struct Record {
  Level level;
  std::string_view caller;  // the caller field, "file:line:function:"
  std::string_view msg;     // the message as given, its own line end included
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called once per line on the thread that logged, under the logger's lock: lines arrive one at a
  // time and in the order they were logged. Must not log.
  virtual void consume(const Record& r) = 0;
};

// Every line goes to `sink` from now on; nullptr sends them to the output again. The sink must stay
// alive until it is replaced.
void setSink(Sink* sink);

}  // namespace tervano::log
