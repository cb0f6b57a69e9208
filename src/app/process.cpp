#include "app/process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "base/log.h"

namespace tervano::app {
namespace {

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void exitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

void blockInterrupts() {
  const sigset_t set = interruptSet();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    LOG_FATAL("blocking SIGINT: %s", std::strerror(err));
  }
}

void deliverInterrupts(InterruptQueue& queue) {
  // The signal is taken synchronously by this thread, so nothing runs in signal-handler context.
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
