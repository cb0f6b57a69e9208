// CommandNotifier: runs the user's --on-alarm command when an alarm fires, repeats or clears, as a
// child process without a shell. The alarm reaches the command only through its environment:
//   TERVANO_ALARM_STATE  fired, repeat or cleared
//   TERVANO_SERIAL       the module's serial number, decimal
//   TERVANO_CHANNEL      the channel's name as the module gives it (a NUL byte becomes U+FFFD)
//   TERVANO_VALUE        the value in the channel's display format
//   TERVANO_LIMIT        the rule's limit
//   TERVANO_RULE         the rule as given
// so no device text ever becomes part of a command line or meets a shell. The child gets the
// program's environment without TERVANO_MQTT_PASSWORD, standard input from /dev/null, standard
// output on the program's standard error (the program's standard output carries the readings),
// no other descriptor, default signal handling, and a process group of its own, which is what is
// ended when it runs too long.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "exports/alarms/notifier.h"

namespace tervano::alarms {

// A few at once keep a burst of alarms from starting a crowd of processes; further events wait in
// the queue for a free place, in order.
inline constexpr std::size_t kMaxRunningCommands = 4;
// A command that runs longer is ended (SIGTERM to its process group, SIGKILL kCommandKillGrace
// later), so that a hung command cannot hold a place forever.
inline constexpr std::chrono::seconds kCommandTimeLimit{30};
inline constexpr std::chrono::seconds kCommandKillGrace{2};

struct CommandLimits {
  std::size_t maxRunning = kMaxRunningCommands;
  std::chrono::milliseconds timeLimit = kCommandTimeLimit;
  std::chrono::milliseconds killGrace = kCommandKillGrace;
};

class CommandNotifier final : public Notifier {
 public:
  // `argv`: the command's words (SplitCommand), at least one.
  explicit CommandNotifier(std::vector<std::string> argv, CommandLimits limits = {});
  ~CommandNotifier() override;

  // The command's environment for an event of kind Fired, Repeated or Cleared: `base` (a
  // null-terminated list of NAME=VALUE) without TERVANO_MQTT_PASSWORD and without the variables
  // above, followed by the variables above. Any thread.
  static std::vector<std::string> Environment(char* const* base, const AlarmEvent& e);

 private:
  struct Running {
    pid_t pid;
    std::uint32_t rule;
    std::string ruleText;
    std::chrono::steady_clock::time_point started;
    bool terminated = false;  // SIGTERM sent after the time limit
  };

  void handle(const AlarmEvent& e) override;
  std::chrono::milliseconds idleInterval() const override;
  void idle() override;
  void finish(std::chrono::steady_clock::time_point deadline) override;

  void start(const AlarmEvent& e);
  // Reaps the commands that ended and ends the ones past their time.
  void watch();
  // A command of the rule failed; the first time for a rule at warning level, later at debug.
  void failed(std::uint32_t rule, const std::string& ruleText, const std::string& why);

  const std::vector<std::string> argv_;
  const CommandLimits limits_;
  std::vector<Running> running_;         // the worker thread only
  std::set<std::uint32_t> failedRules_;  // rules whose failure was logged; the worker thread only
};

}  // namespace tervano::alarms
