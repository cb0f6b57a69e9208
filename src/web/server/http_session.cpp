#include "web/server/http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/strfmt.h"
#include "base/time_text.h"
#include "web/http/bounded_log.h"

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
// What the wait for a request reads at once; the parser takes it from the buffer.
constexpr std::size_t kFirstRead = 4096;

}  // namespace

HttpSession::HttpSession(net::ip::tcp::socket&& socket, std::shared_ptr<ServingState> state)
    : stream_(std::move(socket)),
      // Header, body and one read's worth of the next pipelined request; anything beyond is a limit error.
      buffer_(state->limits.headerLimit + state->limits.bodyLimit + 16 * 1024),
      state_(std::move(state)) {}

HttpSession::~HttpSession() { leaveTable(); }

void HttpSession::run() {
  // The executor is copied here: a newcomer's thread evicts us while our strand may be moving the
  // stream away to the hub.
  const net::any_io_executor executor = stream_.get_executor();
  std::weak_ptr<HttpSession> weak = weak_from_this();
  place_ = state_->connections.add(state_->limits.maxConnections, [weak, executor] {
    if (auto self = weak.lock()) net::post(executor, [self] { self->evicted(); });
  });
  net::dispatch(executor, beast::bind_front_handler(&HttpSession::waitForRequest, shared_from_this()));
}

void HttpSession::leaveTable() {
  if (place_ != 0) state_->connections.remove(std::exchange(place_, 0));
}

void HttpSession::evicted() {
  if (handedOver_) return;
  LOG_BOUNDED(state_->evictionLines, stream_.get_executor(), state_, log::Level::Debug,
              "connections full: closed the one idle longest");
  // Every pending operation ends with operation_aborted, and the session with the last of them.
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

void HttpSession::waitForRequest() {
  // A pipelined request has begun already.
  if (buffer_.size() > 0) return readRequest();
  stream_.expires_after(state_->limits.idleTimeout);
  stream_.async_read_some(buffer_.prepare(kFirstRead),
                          beast::bind_front_handler(&HttpSession::onFirstBytes, shared_from_this()));
}

void HttpSession::onFirstBytes(beast::error_code ec, std::size_t n) {
  // The client left, or stayed silent too long (the stream has closed the socket then), or the
  // connection lost its place.
  if (ec == net::error::eof) return doClose();
  if (ec) return;
  buffer_.commit(n);
  readRequest();
}

void HttpSession::readRequest() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(state_->limits.headerLimit));
  parser_->body_limit(state_->limits.bodyLimit);
  stream_.expires_after(state_->limits.requestTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
}

void HttpSession::onRead(beast::error_code ec, std::size_t) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return doClose();
  // Too slow (the stream has closed the socket already), or the connection lost its place.
  if (ec == beast::error::timeout || ec == net::error::operation_aborted) return;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return replyError(http::status::request_header_fields_too_large);
  if (ec == http::error::body_limit) return replyError(http::status::payload_too_large);
  if (ec && ec.category() == http::make_error_code(http::error::bad_target).category())
    return replyError(http::status::bad_request);
  if (ec) return doClose();

  stream_.expires_never();
  // Idle from the client's last request: the order in which clients asked, which a reply's end on
  // this side cannot reorder, decides which connection makes room for a newcomer.
  state_->connections.touch(place_);
  handle();
}

void HttpSession::handle() {
  req_ = Request{parser_->release(), {}, {}};
  parser_.reset();
  res_ = Response{};
  res_.version(req_.msg.version());
  head_ = req_.msg.method() == http::verb::head;

  Routed routed = Routed::Replied;
  std::string refusedAuthority;
  try {
    routed = route(state_->routes, req_, res_, &refusedAuthority);
  } catch (const std::exception& e) {
    LOG_BOUNDED(state_->faultLines, stream_.get_executor(), state_, log::Level::Error, "%s: %s",
                std::string(req_.msg.target()).c_str(), e.what());
    return replyError(http::status::internal_server_error);
  }
  if (!refusedAuthority.empty())
    LOG_BOUNDED(state_->foreignHostLines, stream_.get_executor(), state_, log::Level::Debug,
                "refused a request for host %s", quote(refusedAuthority).c_str());

  if (routed == Routed::WebSocket) {
    // The hub keeps its own count and limits from here on.
    leaveTable();
    handedOver_ = true;
    try {
      state_->routes.ws(std::move(stream_), std::move(req_.msg));
    } catch (const std::exception& e) {
      LOG_THROTTLED(state_->faultLines, log::Level::Error, "%s", e.what());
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
  // No reply of ours is meant to be read as anything but the type it names.
  if (res_.find("X-Content-Type-Options") == res_.end()) res_.set("X-Content-Type-Options", "nosniff");
  const unsigned code = res_.result_int();
  const bool bodyAllowed = code >= 200 && code != 204 && code != 304;
  if (!bodyAllowed) {
    res_.body().clear();
  } else if (res_.find(http::field::content_length) == res_.end() && (!head_ || res_.body().size() > 0)) {
    res_.content_length(res_.body().size());
  }
  // HEAD gets the headers of the GET reply, Content-Length included, and no body.
  if (head_) res_.body().clear();
  closeAfterWrite_ = res_.need_eof();
  serializer_.emplace(res_);
  writeSome();
}

// Piece by piece, each with its own deadline: a reply may be long, but it must keep moving.
void HttpSession::writeSome() {
  stream_.expires_after(state_->limits.writeTimeout);
  http::async_write_some(stream_, *serializer_,
                         beast::bind_front_handler(&HttpSession::onWriteSome, shared_from_this()));
}

void HttpSession::onWriteSome(beast::error_code ec, std::size_t) {
  // A client that went away, stopped reading, or lost its place mid-reply is nothing to report.
  if (ec) return;
  if (!serializer_->is_done()) return writeSome();
  serializer_.reset();
  stream_.expires_never();
  if (closeAfterWrite_) return drain_ ? drainAndClose() : doClose();
  res_ = Response{};
  req_ = Request{};
  waitForRequest();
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
