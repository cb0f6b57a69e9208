/*
 * Runs one chain of accepts: each completed accept starts a session and then the next accept, so
 * at most one is pending. A failure continues the chain through the retry timer, while an aborted
 * accept ends it. Whichever operation is pending holds the shared pointer that keeps this object
 * alive.
 */
#include "web/server/http_acceptor.h"

#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <chrono>

#include "base/log.h"
#include "web/http/bounded_log.h"
#include "web/server/http_session.h"

namespace tervano::web {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// retry_ takes its executor from acceptor_, so acceptor_ must stay declared before it.
HttpAcceptor::HttpAcceptor(std::vector<net::io_context*> contexts, tcp::acceptor&& acceptor,
                           std::shared_ptr<ServingState> state)
    : contexts_(std::move(contexts)),
      acceptor_(std::move(acceptor)),
      retry_(acceptor_.get_executor()),
      state_(std::move(state)) {}

void HttpAcceptor::run() { doAccept(); }

void HttpAcceptor::doAccept() {
  // contexts_ must not be empty. With three contexts next_ runs 0, 1, 2, 0.
  net::io_context& ioc = *contexts_[next_];
  next_ = (next_ + 1) % contexts_.size();
  // The new socket's executor is this strand, which keeps one session's handlers from running
  // concurrently.
  acceptor_.async_accept(net::make_strand(ioc),
                         beast::bind_front_handler(&HttpAcceptor::onAccept, shared_from_this()));
}

void HttpAcceptor::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or the like: pause instead of spinning on the same failure.
    LOG_BOUNDED(state_->faultLines, acceptor_.get_executor(), state_, log::Level::Debug, "accept: %s",
                ec.message().c_str());
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([self = shared_from_this()](beast::error_code wec) {
      if (!wec) self->doAccept();
    });
    return;
  }
  beast::error_code ignored;
  // Replies are written whole; waiting for acknowledgements of small segments only adds latency.
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::send_buffer_size(state_->limits.sendBuffer), ignored);
  std::make_shared<HttpSession>(std::move(socket), state_)->run();
  doAccept();
}

}  // namespace tervano::web
