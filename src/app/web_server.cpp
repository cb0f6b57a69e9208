#include "app/web_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "app/listener.h"
#include "base/log.h"

namespace tervano::web {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The handlers only format small replies or hand connections over; two threads keep one slow
// handler from stalling every browser without competing with the device threads for the CPU.
constexpr int kThreads = 2;

bool listenOn(tcp::acceptor& acceptor, int port) {
  boost::system::error_code ec;
  // Loopback only: the page and the device data are for this machine's user.
  const tcp::endpoint ep(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  acceptor.open(ep.protocol(), ec);
  // As other servers do: a restart must not wait for the old connections' TIME_WAIT. A port that
  // another program listens on still fails to bind.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  return true;
}

void runLoop(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      // Handlers catch their own; this is a last line so that one fault does not end serving.
      LOG_ERROR("web server: %s", e.what());
    }
  }
}

}  // namespace

void Server::stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  if (running_) running_->stop();
}

void serve(Server& srv, Chan<bool>& listenResult) {
  net::io_context ioc(kThreads);
  tcp::acceptor acceptor(ioc);
  bool listening = false;
  for (int port = srv.FirstPort; port <= srv.LastPort && !listening; ++port) {
    srv.Addr = strprintf("localhost:%d", port);
    LOG_DEBUG("try %s", srv.Addr.c_str());
    listening = listenOn(acceptor, port);
  }
  if (!listening) {
    listenResult.send(false);
    return;
  }

  auto state = std::make_shared<ServingState>();
  state->routes = srv.routes;
  state->limits = srv.limits;
  std::make_shared<Listener>(ioc, std::move(acceptor), state)->run();
  {
    std::lock_guard lk(srv.mu_);
    if (srv.stopped_) ioc.stop();
    srv.running_ = &ioc;
  }

  listenResult.send(true);

  std::vector<std::thread> pool;
  for (int i = 1; i < kThreads; ++i) pool.emplace_back([&ioc] { runLoop(ioc); });
  runLoop(ioc);
  for (auto& t : pool) t.join();

  std::lock_guard lk(srv.mu_);
  srv.running_ = nullptr;
}

}  // namespace tervano::web
