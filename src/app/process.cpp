#include "app/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "base/log.h"
#include "base/output_queue.h"

namespace tervano::app {
namespace {

// How long the way out waits for standard output's reader: a reader that reads gets what is
// queued, one that does not read holds up the end of the program no longer than this.
constexpr auto kOutputFinishLimit = std::chrono::seconds(1);

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void reserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one: the lower ones are open by now.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void exitProcess(int status) {
  finishStandardOutput(std::chrono::steady_clock::now() + kOutputFinishLimit);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

void blockInterrupts() {
  const sigset_t set = interruptSet();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    LOG_FATAL("blocking the shutdown signals: %s", std::strerror(err));
  }
  ::signal(SIGPIPE, SIG_IGN);
}

void deliverInterrupts(InterruptQueue& queue) {
  // The signals are taken synchronously by this thread, so nothing runs in signal-handler context.
  std::thread([&queue] {
    const sigset_t set = interruptSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      queue.trySend(sig);
    }
  }).detach();
}

}  // namespace tervano::app
