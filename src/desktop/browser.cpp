#include "desktop/browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/log.h"

extern char** environ;

namespace tervano::desktop {
namespace {

constexpr const char* kOpener = "xdg-open";

// The caller may have SIGINT blocked (the main flow takes it synchronously) and may ignore
// SIGPIPE; both would be inherited through exec and leave the browser deaf to Ctrl-C.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Waits for the opener so that it does not stay a zombie; xdg-open ends as soon as it has handed the
// page to the browser, or fails with a status of its own when there is none. `hint` tells the user
// what to open by hand then.
void reap(pid_t pid, std::string hint) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return;  // reaped elsewhere (SIGCHLD ignored): nothing to report
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  LOG_WARNING("%s ended with status %d: %s", kOpener, code, hint.c_str());
}

// "xdg-open <target>" as a child, without a shell, so that no character of `target` is special.
void startOpener(std::string target, std::string hint) {
  std::string opener = kOpener;
  char* argv[] = {opener.data(), target.data(), nullptr};
  const SpawnAttributes attrs;
  pid_t pid = 0;
  if (int err = ::posix_spawnp(&pid, kOpener, nullptr, attrs.get(), argv, environ); err != 0) {
    LOG_WARNING("cannot start %s (%s): %s", kOpener, std::strerror(err), hint.c_str());
    return;
  }
  LOG_DEBUG("%s %s: pid %d", kOpener, target.c_str(), static_cast<int>(pid));
  try {
    std::thread(reap, pid, std::move(hint)).detach();
  } catch (const std::system_error& e) {
    LOG_WARNING("%s: pid %d not reaped: %s", kOpener, static_cast<int>(pid), e.what());
  }
}

}  // namespace

void openBrowser(const std::string& listenAddress) {
  std::string url = "http://" + listenAddress;
  std::string hint = "open the page at " + url;
  startOpener(std::move(url), std::move(hint));
}

void openFolder(const std::string& folder) { startOpener(folder, "the recordings are in " + folder); }

}  // namespace tervano::desktop
