/*
 * Binds the listening socket, accepts scrapers and hands each connection to a MetricsSession, all
 * on one io_context. Listen resolves and binds on the caller's thread, so its errors come back as
 * a Failure before any thread exists; Start queues the first accept and runs the io_context on a
 * thread. Accepting and the sessions' handlers share that one thread, so they need no lock among
 * themselves.
 */
#include "exports/metrics/metrics_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "base/log.h"
#include "base/strfmt.h"
#include "exports/metrics/metrics_session.h"

namespace tervano::metrics {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct MetricsServer::Impl {
  // Declared first so that it is destroyed last: the acceptor needs it, and handlers still pending
  // in it hold sessions, whose shared reference keeps serving alive until they are gone.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::shared_ptr<MetricsServing> serving = std::make_shared<MetricsServing>();
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        // A session counts itself in its constructor, on this same thread, so no other accept can
        // slip in between: with a limit of 32, the 33rd connection is closed.
        if (serving->open.load() >= serving->limits.maxConnections) {
          socket.close(ec);
        } else {
          std::make_shared<MetricsSession>(std::move(socket), serving)->Run();
        }
      }
      accept();
    });
  }
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Listen(const std::string& host, const std::string& port,
                                                             Render render, Limits limits) {
  auto impl = std::make_unique<Impl>();
  impl->serving->render = std::move(render);
  impl->serving->limits = limits;
  const auto refuse = [&](const std::string& why) {
    const bool v6 = host.find(':') != std::string::npos;
    return Failure{strprintf("cannot serve metrics on %s%s%s:%s: %s", v6 ? "[" : "", host.c_str(),
                             v6 ? "]" : "", port.c_str(), why.c_str())};
  };
  boost::system::error_code ec;
  tcp::resolver resolver(impl->io);
  const auto found = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return refuse(ec.message());
  std::optional<tcp::endpoint> chosen;
  for (const auto& entry : found) {
    if (!chosen || (!chosen->address().is_v4() && entry.endpoint().address().is_v4()))
      chosen = entry.endpoint();
  }
  if (!chosen) return refuse("no address for the name");
  auto& a = impl->acceptor;
  // Each step runs only if the one before left no error, so ec holds the first failure.
  if (!a.open(chosen->protocol(), ec))
    if (!a.set_option(net::socket_base::reuse_address(true), ec))
      if (!a.bind(*chosen, ec)) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return refuse(ec.message());
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

MetricsServer::~MetricsServer() {
  net::post(impl_->io, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void MetricsServer::Start() {
  if (impl_->thread.joinable()) return;
  // Queued before the thread starts, since run returns at once when it has no work.
  impl_->accept();
  impl_->thread = std::thread([this] {
    try {
      impl_->io.run();
    } catch (const std::exception& e) {
      LOG_ERROR("metrics server ended: %s", e.what());
    }
  });
}

std::string MetricsServer::LocalAddress() const {
  boost::system::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return {};
  const auto address = ep.address().to_string();
  return ep.address().is_v6() ? strprintf("[%s]:%u", address.c_str(), ep.port())
                              : strprintf("%s:%u", address.c_str(), ep.port());
}

bool MetricsServer::Loopback() const {
  boost::system::error_code ec;
  const auto address = impl_->acceptor.local_endpoint(ec).address();
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  return v6.is_loopback() ||
         (v6.is_v4_mapped() && net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback());
}

}  // namespace tervano::metrics
