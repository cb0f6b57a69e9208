#include "web/http/connection_table.h"

#include <utility>
#include <vector>

namespace tervano::web {

ConnectionTable::ConnectionTable(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

ConnectionTable::Id ConnectionTable::add(std::size_t capacity, Evict evict) {
  std::vector<Evict> evicted;
  Id id = 0;
  {
    std::lock_guard lk(mu_);
    // A linear search: the table holds a few hundred places, and only a full one is searched.
    while (!places_.empty() && places_.size() >= capacity) {
      auto victim = places_.begin();
      for (auto it = places_.begin(); it != places_.end(); ++it) {
        if (it->second.idleSince < victim->second.idleSince ||
            (it->second.idleSince == victim->second.idleSince && it->first < victim->first))
          victim = it;
      }
      evicted.push_back(std::move(victim->second.evict));
      places_.erase(victim);
      ++evictions_;
    }
    id = next_++;
    places_.emplace(id, Place{now_(), std::move(evict)});
  }
  for (auto& e : evicted)
    if (e) e();
  return id;
}

void ConnectionTable::touch(Id id) {
  std::lock_guard lk(mu_);
  if (auto it = places_.find(id); it != places_.end()) it->second.idleSince = now_();
}

void ConnectionTable::remove(Id id) {
  Evict dropped;
  {
    std::lock_guard lk(mu_);
    auto it = places_.find(id);
    if (it == places_.end()) return;
    // Destroyed outside the lock: it may hold the last reference to its connection.
    dropped = std::move(it->second.evict);
    places_.erase(it);
  }
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lk(mu_);
  return places_.size();
}

std::uint64_t ConnectionTable::evictions() const {
  std::lock_guard lk(mu_);
  return evictions_;
}

}  // namespace tervano::web
