// LogNotifier: every alarm in the program's log: a warning when it fires, repeats or stays active
// with its module gone, an info line when it clears or its module is back. Each line names the
// module, the channel, the value, the limit and the rule; device texts are quoted with escapes, so
// a name cannot forge a line of its own.
#pragma once

#include <string>
#include <vector>

#include "exports/alarms/notifier.h"

namespace tervano::alarms {

class LogNotifier final : public Notifier {
 public:
  LogNotifier();
  ~LogNotifier() override;

  // The lines for an event: one per alarm it tells of, none when it says nothing to the user.
  // Any thread.
  static std::vector<std::string> Lines(const AlarmEvent& e);

 private:
  void handle(const AlarmEvent& e) override;
};

}  // namespace tervano::alarms
