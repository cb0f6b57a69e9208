#include "web/server/http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <string>

#include "base/log.h"
#include "base/time_text.h"

namespace tervano::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

// After an error reply the client may still be sending (an oversized header, say). Closing with
// unread data makes the kernel send a reset, which can destroy the reply before the client reads
// it; so read and discard for a while first, within bounds.
constexpr std::size_t kMaxDrain = 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);

}  // namespace

HttpSession::HttpSession(net::ip::tcp::socket&& socket, std::shared_ptr<ServingState> state)
    : stream_(std::move(socket)),
      // Header, body and one read's worth of the next pipelined request; anything beyond is a limit error.
      buffer_(state->limits.headerLimit + state->limits.bodyLimit + 16 * 1024),
      state_(std::move(state)) {
  ++state_->open;
}

HttpSession::~HttpSession() { --state_->open; }

void HttpSession::run() {
  net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::doRead, shared_from_this()));
}

void HttpSession::doRead() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(state_->limits.headerLimit));
  parser_->body_limit(state_->limits.bodyLimit);
  stream_.expires_after(first_ ? state_->limits.firstRequestTimeout : state_->limits.idleTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
}

void HttpSession::onRead(beast::error_code ec, std::size_t) {
  // The client left, or stayed silent too long (the stream has closed the socket already).
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return doClose();
  if (ec == beast::error::timeout) return;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return replyError(http::status::request_header_fields_too_large);
  if (ec == http::error::body_limit) return replyError(http::status::payload_too_large);
  if (ec && ec.category() == http::make_error_code(http::error::bad_target).category())
    return replyError(http::status::bad_request);
  if (ec) return doClose();

  // No time-out applies from here on: a websocket or a long download must not be cut.
  stream_.expires_never();
  first_ = false;
  handle();
}

void HttpSession::handle() {
  req_ = Request{parser_->release(), {}, {}};
  parser_.reset();
  res_ = Response{};
  res_.version(req_.msg.version());
  head_ = req_.msg.method() == http::verb::head;

  Routed routed = Routed::Replied;
  try {
    routed = route(state_->routes, req_, res_);
  } catch (const std::exception& e) {
    LOG_ERROR("%s: %s", std::string(req_.msg.target()).c_str(), e.what());
    return replyError(http::status::internal_server_error);
  }

  if (routed == Routed::WebSocket) {
    try {
      state_->routes.ws(std::move(stream_), std::move(req_.msg));
    } catch (const std::exception& e) {
      LOG_ERROR("%s", e.what());
    }
    return;  // the connection is the hub's now; this session ends with the last reference
  }

  res_.keep_alive(req_.msg.keep_alive() && res_.keep_alive());
  doWrite();
}

void HttpSession::replyError(http::status status) {
  res_ = Response{};
  res_.version(11);
  res_.result(status);
  res_.set(http::field::content_type, "text/plain; charset=utf-8");
  res_.body().assign(std::to_string(static_cast<unsigned>(status)) + " " + std::string(res_.reason()));
  res_.keep_alive(false);
  head_ = false;
  drain_ = true;
  doWrite();
}

void HttpSession::doWrite() {
  if (res_.find(http::field::date) == res_.end()) res_.set(http::field::date, httpDateNow());
  const unsigned code = res_.result_int();
  const bool bodyAllowed = code >= 200 && code != 204 && code != 304;
  if (!bodyAllowed) {
    res_.body().clear();
  } else if (res_.find(http::field::content_length) == res_.end() && (!head_ || res_.body().size() > 0)) {
    res_.content_length(res_.body().size());
  }
  // HEAD gets the headers of the GET reply, Content-Length included, and no body.
  if (head_) res_.body().clear();
  const bool close = res_.need_eof();
  http::async_write(stream_, res_,
                    beast::bind_front_handler(&HttpSession::onWrite, shared_from_this(), close));
}

void HttpSession::onWrite(bool close, beast::error_code ec, std::size_t) {
  // A client that went away mid-reply is nothing to report.
  if (ec) return;
  if (close) return drain_ ? drainAndClose() : doClose();
  res_ = Response{};
  req_ = Request{};
  doRead();
}

void HttpSession::doClose() {
  beast::error_code ec;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

void HttpSession::drainAndClose() {
  doClose();
  buffer_.consume(buffer_.size());
  stream_.expires_after(kDrainTime);
  doDrain();
}

void HttpSession::doDrain() {
  stream_.async_read_some(buffer_.prepare(16 * 1024),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (!ec && self->drained_ < kMaxDrain) self->doDrain();
                          });
}

}  // namespace tervano::web
