// The one way out of the process, the standard descriptors it starts with, and the delivery of the
// shutdown signals into a queue. Threads are never joined: they run until the process ends, so the
// process must end without running the destructors of objects those threads may still be using.
#pragma once

#include "base/chan.h"

namespace tervano::app {

// Notices that ask for the orderly shutdown: a shutdown signal (SIGINT, SIGTERM, SIGHUP), the
// tray's Quit item, or SIGPIPE when standard output's reader has gone.
// Capacity 1; a notice that finds the queue full is dropped (one pending notice is enough).
using InterruptQueue = Chan<int>;
inline constexpr std::size_t kInterruptQueueCapacity = 1;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no socket or file
// opened later takes its place (readings written into the MQTT connection, for one). Call first
// thing in main, before anything opens a descriptor.
void reserveStandardDescriptors();

// Lets standard output's queue write what it holds (at most a second), flushes the C and C++
// streams and ends the process with `status` at once: no atexit handlers, no static destructors,
// other threads stop where they are. Any thread may call it.
[[noreturn]] void exitProcess(int status);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and ignores SIGPIPE. Call from main
// before any other thread exists: every thread inherits the mask, so these signals stay pending
// until deliverInterrupts() takes them. A write to a pipe whose reader has gone then fails with
// EPIPE, which standard output's queue acts on, instead of killing the process (and a library may
// have ignored SIGPIPE anyway). Children inherit the mask and the ignored SIGPIPE: spawn them with
// an empty signal mask and default actions (POSIX_SPAWN_SETSIGMASK, POSIX_SPAWN_SETSIGDEF).
void blockInterrupts();

// Starts a detached thread that waits for SIGINT, SIGTERM and SIGHUP and puts the signal's number
// into `queue` without waiting (dropped when the queue is full). `queue` must live until the process
// ends. Call once, from the main flow, after blockInterrupts().
void deliverInterrupts(InterruptQueue& queue);

}  // namespace tervano::app
