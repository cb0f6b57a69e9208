// The one way out of the process, and the delivery of the interrupt signal into a queue.
// Threads are never joined: they run until the process ends, so the process must end without
// running the destructors of objects those threads may still be using.
#pragma once

#include "base/chan.h"

namespace tervano::app {

// Notices that ask the main flow to shut down: the interrupt signal or the tray's Quit item.
// Capacity 1; a notice that finds the queue full is dropped (one pending notice is enough).
using InterruptQueue = Chan<int>;
inline constexpr std::size_t kInterruptQueueCapacity = 1;

// Flushes standard output and standard error (C and C++ streams) and ends the process with
// `status` at once: no atexit handlers, no static destructors, other threads stop where they are.
// Any thread may call it.
[[noreturn]] void exitProcess(int status);

// Blocks SIGINT in the calling thread. Call from main before any other thread exists: every
// thread inherits the mask, so the signal stays pending until deliverInterrupts() takes it (an
// interrupt during start-up turns into an orderly shutdown once delivery starts). Children
// inherit the mask too: spawn them with an empty signal mask (POSIX_SPAWN_SETSIGMASK).
void blockInterrupts();

// Starts a detached thread that waits for SIGINT and puts SIGINT into `queue` without waiting
// (dropped when the queue is full). `queue` must live until the process ends. Call once, from the
// main flow, after blockInterrupts().
void deliverInterrupts(InterruptQueue& queue);

}  // namespace tervano::app
