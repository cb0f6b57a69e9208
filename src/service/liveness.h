// Liveness: what must keep moving for the program to count as alive. Every polling loop holds a
// Heartbeat and, before each wait, says by when it will be back from it; whoever asks (the service
// watchdog) learns which of them are overdue by more than a grace, which covers the bounded work a
// loop does between two waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tervano::service {

struct Roster;          // the registered parties, shared by a Liveness and its heartbeats
struct HeartbeatEntry;  // one party's name and promised time

class Liveness {
 public:
  using Clock = std::chrono::steady_clock;

  // One registered party. Beat is lock-free, so a polling loop never waits for whoever checks.
  class Heartbeat {
   public:
    // Leaves the register; from then on this party is never overdue. Any thread.
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // "Alive now, and back by `backBy`" (the end of the wait that follows). The owner's thread.
    void Beat(Clock::time_point backBy);

   private:
    friend class Liveness;
    Heartbeat(std::shared_ptr<Roster> reg, std::list<std::shared_ptr<HeartbeatEntry>>::iterator at);
    std::shared_ptr<Roster> reg_;
    std::list<std::shared_ptr<HeartbeatEntry>>::iterator at_;  // its place in the roster, for leaving
    std::shared_ptr<HeartbeatEntry> entry_;
  };

  // `grace`: how long past its promised time a party may still be busy before it counts as stuck.
  explicit Liveness(std::chrono::milliseconds grace);

  // Registers a party under `name` (what a log line calls it: "device 4711"), due back by
  // `backBy`. Any thread; waits at most for another registration or a check (a copy of the list).
  std::unique_ptr<Heartbeat> Register(std::string name, Clock::time_point backBy);

  struct Overdue {
    std::string name;
    Clock::duration late;  // past the promised time, the grace included
  };
  // The parties that promised to be back more than the grace before `now`; empty when all are in
  // time. Any thread.
  std::vector<Overdue> OverdueAt(Clock::time_point now) const;

  std::chrono::milliseconds Grace() const { return grace_; }

 private:
  const std::chrono::milliseconds grace_;
  std::shared_ptr<Roster> reg_;
};

}  // namespace tervano::service
