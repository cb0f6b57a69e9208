// CpuHog: busy processes beside a test, one per core, for as long as it lives. A host that is
// busy changes which thread runs first; a hand-over between threads must not depend on that.
// Separate processes (a shell spinning in a loop) rather than threads, so that the hog shares no
// lock, allocator or sanitizer state with the test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace tervano::testing {

class CpuHog {
 public:
  // `count` spinning processes; 0: one per online core.
  explicit CpuHog(int count = 0) {
    if (count <= 0) count = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    for (int i = 0; i < count; ++i) {
      char sh[] = "/bin/sh", c[] = "-c", loop[] = "while :; do :; done";
      char* argv[] = {sh, c, loop, nullptr};
      pid_t pid;
      if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  ~CpuHog() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

  // How many hog processes run (0 when none could be started).
  int running() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace tervano::testing
