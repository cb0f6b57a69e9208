// ConnectionTable: the places of one kind of connection (the web server's HTTP connections, the hub's
// websockets), bounded, and never closed to a newcomer. Anyone on this computer can open connections,
// so when every place is taken the connection that has been idle longest gives its place up: a
// client that holds places without using them loses them first, and a page that comes asking is
// always let in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace tervano::web {

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;
  // Closes the connection that lost its place. Runs on the thread that took the place, outside the
  // table's lock; it must not wait (post the close to the connection's strand).
  using Evict = std::function<void()>;

  // `now` is the clock, replaceable for tests.
  explicit ConnectionTable(std::function<Clock::time_point()> now = Clock::now);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Takes a place for a new connection, idle from now. When `capacity` places are taken already, the
  // connections idle longest (ties: the oldest entry) lose theirs until there is room, and their
  // Evict runs. Returns the new place's id (never 0). Any thread.
  Id add(std::size_t capacity, Evict evict);
  // The client has done something worth its place (a request read, an answer to a ping): idle
  // from now. Nothing for an id that has no place (any more). Any thread.
  void touch(Id id);
  // Gives the place up; nothing for an id that has none (any more). Any thread.
  void remove(Id id);

  std::size_t size() const;
  // Places given up to newcomers so far.
  std::uint64_t evictions() const;

 private:
  struct Place {
    Clock::time_point idleSince;
    Evict evict;
  };

  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<Id, Place> places_;  // guarded by mu_
  Id next_ = 1;                           // guarded by mu_; ids only grow, so a smaller one is older
  std::uint64_t evictions_ = 0;           // guarded by mu_
};

}  // namespace tervano::web
