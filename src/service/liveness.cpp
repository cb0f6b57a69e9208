/*
 * Keeps one promised return time per registered party and reports those whose time lies too far
 * back. Register links an entry into the shared roster, Beat overwrites its time, and the
 * heartbeat's destructor unlinks it. The roster's mutex guards the list; the times are atomics, so
 * Beat takes no lock.
 */
#include "service/liveness.h"

namespace tervano::service {

struct HeartbeatEntry {
  std::string name;
  std::atomic<std::int64_t> backBy;  // Clock ticks since its epoch
};

// Shared by the Liveness and its heartbeats, so that a heartbeat may outlive the Liveness.
struct Roster {
  std::mutex mu;
  std::list<std::shared_ptr<HeartbeatEntry>> entries;  // guarded by mu
};

namespace {
std::int64_t ticks(Liveness::Clock::time_point t) { return t.time_since_epoch().count(); }
}  // namespace

Liveness::Heartbeat::Heartbeat(std::shared_ptr<Roster> reg,
                               std::list<std::shared_ptr<HeartbeatEntry>>::iterator at)
    : reg_(std::move(reg)), at_(at), entry_(*at) {}

Liveness::Heartbeat::~Heartbeat() {
  std::lock_guard lk(reg_->mu);
  // Other entries coming and going leave a list iterator valid, so this needs no search.
  reg_->entries.erase(at_);
}

void Liveness::Heartbeat::Beat(Clock::time_point backBy) {
  entry_->backBy.store(ticks(backBy), std::memory_order_relaxed);
}

Liveness::Liveness(std::chrono::milliseconds grace) : grace_(grace), reg_(std::make_shared<Roster>()) {}

std::unique_ptr<Liveness::Heartbeat> Liveness::Register(std::string name, Clock::time_point backBy) {
  auto entry = std::make_shared<HeartbeatEntry>();
  entry->name = std::move(name);
  entry->backBy.store(ticks(backBy), std::memory_order_relaxed);
  std::lock_guard lk(reg_->mu);
  const auto at = reg_->entries.insert(reg_->entries.end(), std::move(entry));
  return std::unique_ptr<Heartbeat>(new Heartbeat(reg_, at));
}

std::vector<Liveness::Overdue> Liveness::OverdueAt(Clock::time_point now) const {
  std::vector<Overdue> late;
  const auto limit = ticks(now - grace_);
  std::lock_guard lk(reg_->mu);
  for (const auto& e : reg_->entries) {
    const auto backBy = e->backBy.load(std::memory_order_relaxed);
    // With a grace of 5 s, a party due at 100 s is left out at 105 s and reported at 106 s as 6 s
    // late.
    if (backBy < limit) late.push_back({e->name, Clock::duration(ticks(now) - backBy)});
  }
  return late;
}

}  // namespace tervano::service
