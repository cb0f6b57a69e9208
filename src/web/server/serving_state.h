// What every connection of one web server shares: the routes, the limits at the edge, the table of
// connection places, and the bounds on the log lines that clients can provoke. Fixed once serving
// starts, apart from the table and the bounds' counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/log_throttle.h"
#include "web/http/connection_table.h"
#include "web/server/web_router.h"

namespace tervano::web {

// Anyone on this computer can open connections here; these bound what one client can hold, so that
// no client can lock the page out for longer than idleTimeout.
struct Limits {
  // Browsers send localhost's cookies of every other local service too, so this is generous.
  std::size_t headerLimit = 64 * 1024;
  // Nothing here takes a request body; this only bounds what a stray POST costs.
  std::uint64_t bodyLimit = 64 * 1024;
  // HTTP connections at once (websockets handed over to the hub no longer count). A newcomer is
  // never turned away: the connection idle longest gives its place up (connection_table.h).
  std::size_t maxConnections = 256;
  // A connection may wait this long for the first byte of its next request (of its first one, too):
  // a browser opens a new connection in a millisecond, so a kept-alive one is cheap to give up.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(10);
  // From its first byte, a request's headers and body must arrive within this; no browser needs more
  // than a fraction of it on this computer, and a client dribbling a header is cut off.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
  // A reply's bytes must keep moving: each piece handed to the kernel must be taken within this.
  // A client that stops reading is dropped instead of holding its place and its buffers.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
  // The kernel's send buffer of each connection (SO_SNDBUF; the kernel doubles it for its own
  // bookkeeping). Fixed instead of grown by the kernel up to megabytes, so that the bytes queued for
  // clients that do not read stay bounded: at most this twice per connection, plus the one reply
  // being written, which streams the embedded file without a copy. Loopback moves hundreds of
  // megabytes a second through it.
  int sendBuffer = 64 * 1024;
};

struct ServingState {
  Routes routes;
  Limits limits;
  ConnectionTable connections;  // HTTP connections alive now
  // Lines that clients can provoke over and over, each kind bound on its own.
  log::Throttle faultLines{"faults of HTTP connections"};
  log::Throttle foreignHostLines{"requests for foreign hosts"};
  log::Throttle evictionLines{"connections closed to make room"};
};

}  // namespace tervano::web
