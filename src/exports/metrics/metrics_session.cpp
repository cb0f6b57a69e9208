/*
 * Runs one connection as a loop of asynchronous steps: Run enters doRead, onRead builds and sends
 * the answer, and onWrite goes back to doRead. Each pending step holds a shared_ptr to the
 * session, so a step that returns without starting another lets the session be destroyed, which
 * closes the socket and lowers the open count. Only one request is in hand at a time, so one
 * parser and one response are enough.
 */
#include "exports/metrics/metrics_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <string>

#include "base/log.h"
#include "exports/metrics/exposition_text.h"

namespace tervano::metrics {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

MetricsSession::MetricsSession(net::ip::tcp::socket&& socket, std::shared_ptr<MetricsServing> serving)
    : stream_(std::move(socket)), serving_(std::move(serving)) {
  ++serving_->open;
}

MetricsSession::~MetricsSession() { --serving_->open; }

// The session must already be held by a shared_ptr; shared_from_this throws otherwise, so this
// cannot move into the constructor.
void MetricsSession::Run() {
  net::dispatch(stream_.get_executor(),
                beast::bind_front_handler(&MetricsSession::doRead, shared_from_this()));
}

void MetricsSession::doRead() {
  // A parser serves one message only. The buffer is kept, as it may already hold the start of the
  // next request.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(serving_->limits.headerLimit));
  parser_->body_limit(serving_->limits.bodyLimit);
  stream_.expires_after(first_ ? serving_->limits.firstRequestTimeout : serving_->limits.idleTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&MetricsSession::onRead, shared_from_this()));
}

void MetricsSession::onRead(beast::error_code ec, std::size_t) {
  // A scraper that leaves, stays silent or sends what is no request is simply let go: nothing a
  // monitoring server does wrong is worth a line in this program's log.
  if (ec) {
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    return;
  }
  first_ = false;
  const auto req = parser_->release();
  parser_.reset();
  // Starts from an empty response, or the Allow header of an earlier 405 would show up in the next
  // answer.
  res_ = {};
  res_.version(req.version());
  res_.set(http::field::server, "tervano");
  const bool get = req.method() == http::verb::get, head = req.method() == http::verb::head;
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  if (!get && !head) {
    res_.result(http::status::method_not_allowed);
    res_.set(http::field::allow, "GET, HEAD");
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.body() = "405 Method Not Allowed: only GET and HEAD\n";
  } else if (path != "/metrics") {
    res_.result(http::status::not_found);
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.body() = "404 Not Found: the metrics are at /metrics\n";
  } else {
    try {
      // An exception from render becomes an empty 500 here; let through, it would leave io.run and
      // end the server's thread.
      res_.body() = serving_->render();
      res_.result(http::status::ok);
      res_.set(http::field::content_type, kContentType);
    } catch (const std::exception& e) {
      LOG_ERROR("metrics: %s", e.what());
      res_.result(http::status::internal_server_error);
      res_.body().clear();
    }
  }
  // The length is taken before a HEAD answer loses its body: if GET would send 1200 bytes, HEAD
  // announces 1200 and sends none.
  res_.content_length(res_.body().size());
  if (head) res_.body().clear();
  res_.keep_alive(req.keep_alive());
  // With the length set, this is true just when the connection is not to be kept alive.
  const bool close = res_.need_eof();
  // Writing has no time-out of its own: the idle time-out set for the read still runs and ends a
  // scraper that stops reading.
  http::async_write(stream_, res_,
                    beast::bind_front_handler(&MetricsSession::onWrite, shared_from_this(), close));
}

void MetricsSession::onWrite(bool close, beast::error_code ec, std::size_t) {
  if (ec) return;
  if (close) {
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
    return;
  }
  doRead();
}

}  // namespace tervano::metrics
