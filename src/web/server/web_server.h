// The local web server: finds the first free port from 8787 on localhost (127.0.0.1 and [::1]),
// reports the outcome to the main flow, and serves the routes (device list, websocket, embedded
// files) until the process ends.
#pragma once

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "web/server/serving_state.h"

namespace tervano::web {

constexpr int firstPort = 8787;
constexpr int lastPort = 55400;

// The server record. The main flow fills routes (and, in tests, the ports and limits) before serve
// starts; afterwards only serve writes Addr.
struct Server {
  // "localhost:%d" with the port being tried; after serve handed over true it is the server's
  // address for good. Read it only after taking the listen result.
  std::string Addr;
  Routes routes;
  int FirstPort = firstPort;
  int LastPort = lastPort;
  Limits limits;

  // Ends serve: it returns once its threads have stopped. Any thread may call it, before or after
  // serve has started; later calls do nothing more.
  void stop();

 private:
  friend void serve(Server& srv, Chan<bool>& listenResult);
  std::mutex mu_;
  std::vector<boost::asio::io_context*> running_;  // guarded by mu_; empty when not serving
  bool stopped_ = false;                           // guarded by mu_
};

// The server thread. Tries FirstPort..LastPort in order (logging "try localhost:%d" at debug level
// each time); a port is taken only when it is free on both 127.0.0.1 and [::1] (on 127.0.0.1 alone
// where IPv6 is off), and then listened on at both. Writes Addr, then hands true over listenResult
// (waiting until it is taken) and serves on two threads of its own (this one and one more) until
// stop(); or hands false over when no port was free and returns. Meant for a hand-over channel of
// capacity 0.
void serve(Server& srv, Chan<bool>& listenResult);

}  // namespace tervano::web
