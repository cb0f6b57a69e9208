// MetricsServer: the listener of --metrics. Answers GET /metrics with the exposition text on a
// socket and a thread of its own, apart from the page's server: scrapers come from other computers
// when the user asks for it, and a scrape must never wait behind a browser.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace tervano::metrics {

// The limits at the edge of a scraper's connection.
struct MetricsLimits {
  // A scraper sends a request line and a few headers.
  std::size_t headerLimit = 8 * 1024;
  // Nothing here takes a body; this bounds what a stray POST costs.
  std::uint64_t bodyLimit = 1024;
  // Scrapers of a few monitoring servers; further connections are closed as they are accepted.
  std::size_t maxConnections = 32;
  // A connection that sends nothing (or dribbles a header) is dropped after this.
  std::chrono::milliseconds firstRequestTimeout = std::chrono::seconds(10);
  // A scraper keeps its connection between scrapes, which come every 15 s to a minute or two.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(3);
};

class MetricsServer {
 public:
  using Limits = MetricsLimits;

  // Makes the answer of one scrape. Called on the server's thread for each GET /metrics.
  using Render = std::function<std::string()>;

  // Binds `host` (a name, an IPv4 address, or an IPv6 address without brackets) and `port`
  // ("0": any free port, for tests) and listens; the thread starts with Start. A name is resolved
  // and its first IPv4 address taken, or its first address when it has none. Fails with "cannot
  // serve metrics on HOST:PORT: <reason>" (name not found, port taken, no permission).
  static Result<std::unique_ptr<MetricsServer>> Listen(const std::string& host, const std::string& port,
                                                       Render render, Limits limits = {});

  // Stops the thread and closes every connection.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Starts serving on a thread of its own. Once only.
  void Start();

  // The address bound, "127.0.0.1:9101" or "[::1]:9101"; the port is the real one after port "0".
  std::string LocalAddress() const;
  // Whether only this computer can reach the address (127.0.0.0/8 or ::1).
  bool Loopback() const;

 private:
  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervano::metrics
