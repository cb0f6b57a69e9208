// What every connection of one web server shares: the routes, the limits at the edge, and the count
// of open connections. Fixed once serving starts, apart from the count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "web/server/web_router.h"

namespace tervano::web {

struct Limits {
  // Browsers send localhost's cookies of every other local service too, so this is generous.
  std::size_t headerLimit = 64 * 1024;
  // Nothing here takes a request body; this only bounds what a stray POST costs.
  std::uint64_t bodyLimit = 64 * 1024;
  // Further connections are closed as soon as they are accepted. Websockets handed over to the
  // hub no longer count.
  std::size_t maxConnections = 256;
  // A client that opens a connection and sends nothing (or dribbles a header) is dropped.
  std::chrono::milliseconds firstRequestTimeout = std::chrono::seconds(30);
  // A kept-alive connection may wait this long for its next request; browsers reconnect at will.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
};

struct ServingState {
  Routes routes;
  Limits limits;
  std::atomic<std::size_t> open{0};  // HTTP connections alive now
};

}  // namespace tervano::web
