/*
 * Runs one child process per alarm change and tracks it until it ends. handle waits for a free
 * place, then start builds the environment and argument list, spawns the command and enters it in
 * running_. watch reaps ended children, reports failures and signals those over the time limit; it
 * acts only when handle, idle or finish calls it, so exits and time limits are noticed at those
 * calls. running_ and failedRules_ belong to the worker thread and need no lock.
 */
#include "exports/alarms/command_notifier.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/log.h"

extern char** environ;

namespace tervano::alarms {

namespace {

using Clock = std::chrono::steady_clock;

// The password of the MQTT broker is for this program alone.
constexpr std::string_view kSecretVariable = "TERVANO_MQTT_PASSWORD";
// Inherited variables of these names are dropped before the new ones are added; otherwise a name
// could occur twice and the command might read the old value.
constexpr std::string_view kAlarmVariables[] = {"TERVANO_ALARM_STATE", "TERVANO_SERIAL", "TERVANO_CHANNEL",
                                                "TERVANO_VALUE",       "TERVANO_LIMIT",  "TERVANO_RULE"};
// How often running commands are looked at while any runs: their end is only logged, so a tenth
// of a second late costs nothing.
constexpr std::chrono::milliseconds kWatchInterval{100};
constexpr std::chrono::milliseconds kWaitStep{10};

// The '=' must follow the name directly: TERVANO_RULES=x is no match for TERVANO_RULE.
bool named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

// Environment values end at a NUL byte; a name holding one keeps the rest of itself.
std::string withoutNul(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '\0') {
      out += "\xef\xbf\xbd";
    } else {
      out += c;
    }
  }
  return out;
}

// "30 s", or "300 ms" for a limit that is no whole number of seconds.
std::string durationText(std::chrono::milliseconds d) {
  const auto ms = static_cast<long long>(d.count());
  return ms % 1000 == 0 ? strprintf("%lld s", ms / 1000) : strprintf("%lld ms", ms);
}

// Any kind other than Fired and Repeated gives "cleared", so the caller must pass just the three
// kinds that handle lets through.
const char* stateWord(AlarmEvent::Kind k) {
  return k == AlarmEvent::Kind::Fired ? "fired" : k == AlarmEvent::Kind::Repeated ? "repeat" : "cleared";
}

// The caller has SIGINT and friends blocked and SIGPIPE ignored; a command must not inherit that.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t all;
    sigfillset(&all);
    // The action of these two signals cannot be changed, so they are left out of the set.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // Group 0 makes the child the leader of a new group whose id is its own pid; watch relies on
    // this when it signals -pid.
    posix_spawnattr_setpgroup(&attr_, 0);
    // The mask, the default actions and the group set above take effect only with these flags.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_init(&files_);
    posix_spawn_file_actions_addopen(&files_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // File actions run in the order they were added, so standard output joins standard error
    // before the descriptors from 3 up are closed.
    posix_spawn_file_actions_adddup2(&files_, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&files_, STDERR_FILENO + 1);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&files_);
    posix_spawnattr_destroy(&attr_);
  }
  // A copy would lead to the same attributes being destroyed twice.
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* files() const { return &files_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t files_;
};

}  // namespace

CommandNotifier::CommandNotifier(std::vector<std::string> argv, CommandLimits limits)
    : Notifier("alarms command"), argv_(std::move(argv)), limits_(limits) {
  // Started last, when argv_ and limits_ are set and virtual calls reach this class's overrides.
  startWorker();
}

// The worker has to stop here: in the base destructor the overrides and running_ would already be
// gone.
CommandNotifier::~CommandNotifier() { stopWorker(); }

std::vector<std::string> CommandNotifier::Environment(char* const* base, const AlarmEvent& e) {
  std::vector<std::string> env;
  for (char* const* p = base; p && *p; ++p) {
    const std::string_view entry = *p;
    bool drop = named(entry, kSecretVariable);
    for (std::string_view v : kAlarmVariables) drop = drop || named(entry, v);
    if (!drop) env.emplace_back(entry);
  }
  const ModuleAlarms& m = *e.module;
  const Rule& r = m.ruleOf(e.instance);
  env.push_back(std::string("TERVANO_ALARM_STATE=") + stateWord(e.kind));
  env.push_back(strprintf("TERVANO_SERIAL=%u", m.device->serial));
  env.push_back("TERVANO_CHANNEL=" + withoutNul(m.channelName(e.instance)));
  env.push_back("TERVANO_VALUE=" + ValueText(m, e.instance, e.value));
  env.push_back("TERVANO_LIMIT=" + NumberText(r.limit));
  env.push_back("TERVANO_RULE=" + r.text);
  return env;
}

void CommandNotifier::handle(const AlarmEvent& e) {
  using K = AlarmEvent::Kind;
  if (e.kind != K::Fired && e.kind != K::Repeated && e.kind != K::Cleared) return;
  // watch runs before each size check, so a command that has ended frees its place at once. While
  // all places are taken the worker stays in this loop, and watch keeps applying the time limit,
  // so a hung command gets signalled here too.
  for (watch(); running_.size() >= limits_.maxRunning; watch()) std::this_thread::sleep_for(kWaitStep);
  start(e);
}

void CommandNotifier::start(const AlarmEvent& e) {
  const std::vector<std::string> env = Environment(environ, e);
  std::vector<char*> envp;
  // The pointers lead into env, which must stay alive and unchanged until the spawn call has
  // returned.
  for (const std::string& s : env) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& s : argv_) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);

  const Rule& rule = e.module->ruleOf(e.instance);
  const SpawnAttributes spawn;
  pid_t pid = 0;
  // A name without a slash is looked up in PATH, as a shell would.
  const bool search = argv_.front().find('/') == std::string::npos;
  const int err = search
                      ? ::posix_spawnp(&pid, argv[0], spawn.files(), spawn.attr(), argv.data(), envp.data())
                      : ::posix_spawn(&pid, argv[0], spawn.files(), spawn.attr(), argv.data(), envp.data());
  // The spawn functions return the error number instead of setting errno. No child exists then, so
  // nothing enters running_, and the event is not tried again.
  if (err != 0) {
    failed(e.module->instances[e.instance].rule, rule.text,
           strprintf("cannot start: %s", std::strerror(err)));
    return;
  }
  LOG_DEBUG("alarm command %s started for rule %s: pid %d", quote(argv_.front()).c_str(),
            quote(rule.text).c_str(), static_cast<int>(pid));
  running_.push_back({pid, e.module->instances[e.instance].rule, rule.text, Clock::now()});
}

void CommandNotifier::watch() {
  const auto now = Clock::now();
  for (auto it = running_.begin(); it != running_.end();) {
    int status = 0;
    // WNOHANG gives 0 while the child still runs. Asking for this one pid leaves the program's
    // other children to whoever waits for them.
    const pid_t got = ::waitpid(it->pid, &status, WNOHANG);
    if (got == 0) {
      // With the default limits SIGTERM goes out at the first look from 30 s after the start, and
      // SIGKILL at a later look from 32 s on. The entry stays in the list until waitpid reports
      // the end, so the child is still reaped.
      if (!it->terminated && now - it->started >= limits_.timeLimit) {
        ::kill(-it->pid, SIGTERM);
        it->terminated = true;
      } else if (it->terminated && now - it->started >= limits_.timeLimit + limits_.killGrace) {
        ::kill(-it->pid, SIGKILL);
      }
      ++it;
      continue;
    }
    // The iterator has not moved, so the same child is asked again.
    if (got < 0 && errno == EINTR) continue;
    // Tested first, because a command ended by SIGTERM also counts as killed by a signal, and the
    // log should name the time limit as the reason. Even an exit with status 0 after SIGTERM is
    // reported as a failure.
    if (it->terminated) {
      failed(it->rule, it->ruleText, "was ended after running " + durationText(limits_.timeLimit));
    } else if (got > 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      failed(it->rule, it->ruleText, strprintf("exited with status %d", WEXITSTATUS(status)));
    } else if (got > 0 && WIFSIGNALED(status)) {
      failed(it->rule, it->ruleText, strprintf("was killed by signal %d", WTERMSIG(status)));
    }
    // got < 0 otherwise: reaped elsewhere (SIGCHLD ignored); nothing to report.
    it = running_.erase(it);
  }
}

void CommandNotifier::failed(std::uint32_t rule, const std::string& ruleText, const std::string& why) {
  if (failedRules_.insert(rule).second) {
    LOG_WARNING("alarm command %s for rule %s %s (further failures for this rule are logged at debug level)",
                quote(argv_.front()).c_str(), quote(ruleText).c_str(), why.c_str());
  } else {
    LOG_DEBUG("alarm command %s for rule %s %s", quote(argv_.front()).c_str(), quote(ruleText).c_str(),
              why.c_str());
  }
}

std::chrono::milliseconds CommandNotifier::idleInterval() const {
  return running_.empty() ? std::chrono::milliseconds(0) : kWatchInterval;
}

void CommandNotifier::idle() { watch(); }

void CommandNotifier::finish(std::chrono::steady_clock::time_point deadline) {
  // Time limits still apply during this wait. If the deadline has already passed, watch runs once
  // and there is no sleep.
  for (watch(); !running_.empty() && Clock::now() < deadline; watch()) std::this_thread::sleep_for(kWaitStep);
  // The program is ending: commands still running are left to end on their own, unwatched.
  if (!running_.empty()) LOG_DEBUG("%zu alarm commands still running at shutdown", running_.size());
}

}  // namespace tervano::alarms
