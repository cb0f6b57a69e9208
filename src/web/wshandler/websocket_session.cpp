#include "web/wshandler/websocket_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/version.hpp>
#include <chrono>
#include <string_view>
#include <utility>
#include <utility>

#include "base/log.h"
#include "web/wshandler/connection_end.h"
#include "web/wshandler/origin_check.h"

namespace tervano::wshandler {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
// A browser must take each message within this time, or it is dropped without a close frame.
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// How long a close frame waits for the browser's answer before the TCP connection is dropped.
constexpr auto kCloseWait = std::chrono::seconds(5);

constexpr const char* kReasonUnexpectedData = "unexpected data message";
constexpr const char* kReasonTooSlow = "connection too slow to keep up with messages";

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

websocket::permessage_deflate deflateOptions() {
  websocket::permessage_deflate pmd;
  pmd.server_enable = true;
  // Without context takeover each message is compressed on its own: no per-connection window kept
  // between messages, and a browser can decode any message whatever it dropped before.
  pmd.server_no_context_takeover = true;
  pmd.client_no_context_takeover = true;
#if BOOST_VERSION >= 108100
  // Deflating a small "rt-data" message costs more than the bytes it saves.
  pmd.msg_size_threshold = 512;
#endif
  return pmd;
}

// Beast answers every malformed upgrade with 400 (426 for a wrong protocol version). A request with the
// wrong method gets 405 and one that asks for no upgrade at all 426, which tell a client what to fix.
void refineRefusalStatus(const http::request<http::string_body>& req, websocket::response_type& res) {
  if (res.result() != http::status::bad_request || req.version() != 11) return;
  if (req.method() != http::verb::get) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET");
    return;
  }
  if (req.find(http::field::host) == req.end()) return;
  auto connection = req.find(http::field::connection);
  auto upgrade = req.find(http::field::upgrade);
  bool asksUpgrade = connection != req.end() && http::token_list{connection->value()}.exists("upgrade") &&
                     upgrade != req.end() && http::token_list{upgrade->value()}.exists("websocket");
  if (!asksUpgrade) {
    res.result(http::status::upgrade_required);
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::upgrade, "websocket");
  }
}

}  // namespace

WebsocketSession::WebsocketSession(WsHandler& hub, beast::tcp_stream&& stream)
    : hub_(hub), ws_(std::move(stream)), writeWatchdog_(ws_.get_executor()), closeTimer_(ws_.get_executor()) {
  hub_.sessionStarted();
}

WebsocketSession::~WebsocketSession() {
  // Only reached with the loop still registered when the io_context dropped our pending handlers
  // without running them (the process or a test is shutting down).
  if (sub_ && !ended_) hub_.deleteSubscriber(sub_);
  hub_.sessionEnded();
}

void WebsocketSession::run(http::request<http::string_body>&& req) {
  net::dispatch(ws_.get_executor(), [self = shared_from_this(), r = std::move(req)]() mutable {
    self->req_ = std::move(r);
    self->start();
  });
}

void WebsocketSession::start() {
  // This session is already counted. Refusals of a flood go to the debug log only, so that the flood
  // cannot fill the log instead.
  if (hub_.sessionCount() > hub_.MaxSessions) {
    LOG_DEBUG("too many websocket connections (%zu), refusing a new one", hub_.sessionCount());
    refuse(http::status::service_unavailable, "too many websocket connections");
    return;
  }
  // Beast checks everything about an upgrade except where it comes from.
  bool originChecked = !(hub_.AcceptOptions && hub_.AcceptOptions->InsecureSkipVerify);
  if (originChecked && websocket::is_upgrade(req_)) {
    if (auto origin = req_.find(http::field::origin); origin != req_.end()) {
      if (auto refused = checkOrigin(sv(origin->value()), sv(req_[http::field::host]))) {
        LOG_ERROR("%s", refused->msg.c_str());
        refuse(http::status::forbidden, refused->msg);
        return;
      }
    }
  }

  beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
  ws_.set_option(deflateOptions());
  ws_.set_option(websocket::stream_base::decorator(
      [req = &req_](websocket::response_type& res) { refineRefusalStatus(*req, res); }));
  ws_.async_accept(req_, beast::bind_front_handler(&WebsocketSession::onAccept, shared_from_this()));
}

void WebsocketSession::refuse(http::status status, const std::string& text) {
  auto res = std::make_shared<http::response<http::string_body>>(status, req_.version());
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->keep_alive(false);
  res->body() = text;
  res->prepare_payload();
  auto& tcp = beast::get_lowest_layer(ws_);
  tcp.expires_after(kHandshakeTimeout);
  http::async_write(tcp, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
    self->dropConnection();
  });
}

void WebsocketSession::onAccept(beast::error_code ec) {
  if (ec) {
    // Beast has already sent the HTTP error reply.
    LOG_ERROR("%s", ec.message().c_str());
    dropConnection();
    return;
  }
  // From here on our own timers bound every wait; a stream deadline would also cut the reader,
  // which waits for as long as the page stays open.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.auto_fragment(false);
  ws_.text(true);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) onPeerClose();
  });

  sub_ = std::make_shared<Subscriber>();
  std::weak_ptr<WebsocketSession> weak = weak_from_this();
  sub_->closeSlow = [weak] {
    if (auto self = weak.lock())
      net::post(self->ws_.get_executor(), [self] {
        self->requestClose(CloseReason(websocket::close_code::policy_error, kReasonTooSlow));
      });
  };
  sub_->onQueued = [weak] {
    if (auto self = weak.lock()) self->wake();
  };

  readLoop();
  // The greeting is queued before the subscriber joins the broadcasts, so it always goes out first.
  bool joined = false;
  const WsHandler::JoinFunc join = [this, &joined] {
    if (std::exchange(joined, true)) return;
    hub_.addSubscriber(sub_);
  };
  if (hub_.OnNewSubscriber) hub_.OnNewSubscriber(sub_, join);
  join();
  loopStarted_ = true;
  pump();
}

void WebsocketSession::wake() {
  // One wake-up in flight is enough: pump drains whatever arrived before it runs.
  if (wakePending_.exchange(true)) return;
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    self->wakePending_.exchange(false);
    self->pump();
  });
}

void WebsocketSession::pump() {
  if (!loopStarted_ || ended_ || inFlight_ || closeStarted_ || stopped_) return;
  auto next = sub_->msgs.tryRecv();
  if (!next) return;
  inFlight_ = std::move(*next);
  writeStarted_ = std::chrono::steady_clock::now();
  if (!watchdogArmed_) armWriteWatchdog(writeStarted_ + kWriteTimeout);
  ws_.async_write(net::buffer(*inFlight_),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
}

// One timer watches all writes instead of one timer per write: arming and cancelling a timer for
// every message would cost more than the write of a small message itself.
void WebsocketSession::armWriteWatchdog(std::chrono::steady_clock::time_point deadline) {
  watchdogArmed_ = true;
  writeWatchdog_.expires_at(deadline);
  writeWatchdog_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onWriteWatchdog();
  });
}

void WebsocketSession::onWriteWatchdog() {
  watchdogArmed_ = false;
  if (!inFlight_) return;  // idle: the next write arms it again
  const auto deadline = writeStarted_ + kWriteTimeout;
  if (std::chrono::steady_clock::now() < deadline) return armWriteWatchdog(deadline);
  writeTimedOut_ = true;
  dropConnection();
}

void WebsocketSession::onWrite(beast::error_code ec) {
  inFlight_.reset();
  if (writeTimedOut_) return endLoop(beast::error::timeout);
  // Once the reader has ended, whatever the write ran into is part of that end, not a fault of its own.
  if (ec) return endLoop(stopped_ ? net::error::operation_aborted : ec);
  if (pendingClose_) {
    auto reason = *pendingClose_;
    pendingClose_.reset();
    startClose(reason);
  }
  if (stopped_) return endLoop(net::error::operation_aborted);
  pump();
}

void WebsocketSession::readLoop() {
  ws_.async_read_some(net::buffer(readBuf_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void WebsocketSession::onRead(beast::error_code ec) {
  // Beast answers pings and the browser's close frame inside the read; a read that completes without
  // error therefore carries a data message. error::closed means the close handshake the browser
  // started is complete; any other end also ends the subscription.
  if (ec != websocket::error::closed)
    requestClose(CloseReason(websocket::close_code::policy_error, kReasonUnexpectedData));
  stopped_ = true;
  if (!inFlight_) endLoop(net::error::operation_aborted);
}

void WebsocketSession::onPeerClose() {
  // Beast echoes the browser's close frame itself; it must be the only close frame we send.
  if (closeStarted_) return;
  closeStarted_ = true;
  armCloseTimer();
}

void WebsocketSession::requestClose(const CloseReason& reason) {
  if (closeStarted_ || !ws_.is_open()) return;
  closeStarted_ = true;
  if (inFlight_) {
    pendingClose_ = reason;
    return;
  }
  startClose(reason);
}

void WebsocketSession::startClose(const CloseReason& reason) {
  armCloseTimer();
  ws_.async_close(reason, [self = shared_from_this()](beast::error_code) { self->closeTimer_.cancel(); });
}

void WebsocketSession::armCloseTimer() {
  closeTimer_.expires_after(kCloseWait);
  closeTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->dropConnection();
  });
}

void WebsocketSession::endLoop(beast::error_code ec) {
  if (ended_) return;
  ended_ = true;
  // Logged before leaving the hub: whoever sees the subscriber gone also sees the line.
  if (!isExpectedEnd(ec, ws_.reason().code)) LOG_ERROR("%s", ec.message().c_str());
  hub_.deleteSubscriber(sub_);
  requestClose(CloseReason(websocket::close_code::internal_error, ""));
}

void WebsocketSession::dropConnection() { beast::get_lowest_layer(ws_).close(); }

}  // namespace tervano::wshandler
