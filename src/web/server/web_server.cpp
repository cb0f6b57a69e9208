#include "web/server/web_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/log_throttle.h"
#include "web/server/http_acceptor.h"

namespace tervano::web {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Serving threads, each running an io_context of its own. The handlers only format small replies or
// hand connections over; two threads keep one slow handler from stalling every browser without
// competing with the device threads for the CPU. One io_context shared by both threads was measured
// to serve no more than one thread does (the threads take turns at its scheduler), hence one each.
constexpr int kThreads = 2;

enum class Bound { Listening, Taken, NoSuchAddress };

Bound listenOn(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  // As other servers do: a restart must not wait for the old connections' TIME_WAIT. A port that
  // another program listens on still fails to bind.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  // [::1] on its own: the IPv4 side has a socket of its own.
  if (!ec && ep.address().is_v6()) acceptor.set_option(net::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) return Bound::Listening;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  // IPv6 switched off: the kernel has no such family, or no ::1 on the loopback interface.
  if (ec == net::error::address_family_not_supported || ec == boost::system::errc::address_not_available)
    return Bound::NoSuchAddress;
  return Bound::Taken;
}

// Loopback only, on both addresses: the page and the device data are for this machine's user, and
// "localhost" may lead a browser to either address first. Holding both keeps any other program from
// answering under the page's address. Where IPv6 is off (noted in ipv6Off for the ports after this
// one), 127.0.0.1 alone. A port counts as free only when every address it is needed on is.
bool listenOnBoth(tcp::acceptor& v4, tcp::acceptor& v6, int port, bool& ipv6Off) {
  const auto p = static_cast<unsigned short>(port);
  if (listenOn(v4, tcp::endpoint(net::ip::address_v4::loopback(), p)) != Bound::Listening) return false;
  if (ipv6Off) return true;
  switch (listenOn(v6, tcp::endpoint(net::ip::address_v6::loopback(), p))) {
    case Bound::Listening:
      return true;
    case Bound::NoSuchAddress:
      LOG_DEBUG("no IPv6 loopback address: serving on 127.0.0.1 alone");
      ipv6Off = true;
      return true;
    case Bound::Taken:
      break;
  }
  boost::system::error_code ignored;
  v4.close(ignored);
  return false;
}

void runLoop(net::io_context& ioc, log::Throttle& faults) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      // Handlers catch their own; this is a last line so that one fault does not end serving. A
      // client may find a way to provoke it again and again: bounded like every such line.
      LOG_THROTTLED(faults, log::Level::Error, "web server: %s", e.what());
    }
  }
}

}  // namespace

void Server::stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  for (auto* ioc : running_) ioc->stop();
}

void serve(Server& srv, Chan<bool>& listenResult) {
  std::vector<std::unique_ptr<net::io_context>> owned;
  std::vector<net::io_context*> contexts;
  for (int i = 0; i < kThreads; ++i) {
    owned.push_back(std::make_unique<net::io_context>(1));
    contexts.push_back(owned.back().get());
  }

  // Both on the first context, which is destroyed first when serving ends: a pending accept holds a
  // socket on a strand of any context, so its context must go before the others.
  tcp::acceptor v4(*contexts.front());
  tcp::acceptor v6(*contexts.front());
  bool listening = false, ipv6Off = false;
  for (int port = srv.FirstPort; port <= srv.LastPort && !listening; ++port) {
    srv.Addr = strprintf("localhost:%d", port);
    LOG_DEBUG("try %s", srv.Addr.c_str());
    listening = listenOnBoth(v4, v6, port, ipv6Off);
  }
  if (!listening) {
    listenResult.send(false);
    return;
  }

  // A context without connections has nothing to do, yet must keep running until stop().
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
  for (auto* ioc : contexts) keepRunning.push_back(net::make_work_guard(*ioc));
  auto state = std::make_shared<ServingState>();
  state->routes = srv.routes;
  state->limits = srv.limits;
  std::make_shared<HttpAcceptor>(contexts, std::move(v4), state)->run();
  if (v6.is_open()) std::make_shared<HttpAcceptor>(contexts, std::move(v6), state)->run();
  {
    std::lock_guard lk(srv.mu_);
    srv.running_ = contexts;
    if (srv.stopped_)
      for (auto* ioc : contexts) ioc->stop();
  }

  listenResult.send(true);

  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < contexts.size(); ++i)
    pool.emplace_back([ioc = contexts[i], state] { runLoop(*ioc, state->faultLines); });
  runLoop(*contexts.front(), state->faultLines);
  for (auto& t : pool) t.join();

  std::lock_guard lk(srv.mu_);
  srv.running_.clear();
}

}  // namespace tervano::web
