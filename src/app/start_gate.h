// StartGate: what start-up does that the user would notice (an exit status of its own, the devices
// polled, a browser opened, a tray shown) passes through it, and shutdown closes it first. A step in
// progress finishes; later steps never run. So a shutdown signal that arrives during start-up, while
// the main flow still waits for the broker or the port search, ends the program at once without a
// browser or a tray appearing afterwards.
#pragma once

#include <mutex>

namespace tervano::app {

class StartGate {
 public:
  // Runs `step` unless the gate is closed; returns false, running nothing, when it is. Steps must
  // be short: close() waits for the one in progress. Any thread.
  template <class Step>
  bool pass(Step&& step) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    step();
    return true;
  }

  // From now on no step runs; returns once a step in progress has finished. Any thread.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace tervano::app
