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

#include "base/base64.h"
#include "base/log.h"
#include "web/http/bounded_log.h"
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

// RFC 6455, 4.1: the key is a random 16-byte value in Base64.
constexpr std::size_t kKeyBytes = 16;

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

bool isValidKey(std::string_view key) {
  const auto bytes = base64Decode(key);
  return bytes && bytes->size() == kKeyBytes && key.size() == base64Encode(*bytes).size();
}

struct Refusal {
  http::status status;
  std::string text;
};

// What Beast leaves unchecked about an upgrade request: where it comes from, and the key's form.
std::optional<Refusal> checkUpgrade(const http::request<http::string_body>& req, bool originChecked) {
  if (!websocket::is_upgrade(req)) return std::nullopt;  // Beast refuses it with its own status
  // No browser sends two; a request that does is from no page whose origin could be told.
  if (req.count(http::field::origin) > 1)
    return Refusal{http::status::forbidden, "more than one Origin header"};
  if (originChecked) {
    if (auto origin = req.find(http::field::origin); origin != req.end()) {
      if (auto refused = checkOrigin(sv(origin->value()), sv(req[http::field::host])))
        return Refusal{http::status::forbidden, refused->msg};
    }
  }
  const auto keys = req.count(http::field::sec_websocket_key);
  if (keys > 1 || (keys == 1 && !isValidKey(sv(req[http::field::sec_websocket_key]))))
    return Refusal{http::status::bad_request, "Sec-WebSocket-Key must be 16 bytes in Base64"};
  return std::nullopt;
}

// Every reply to an upgrade request: the program's name instead of the library's version, and no
// guessing of the body's type.
void decorateReply(websocket::response_type& res) {
  res.set(http::field::server, "tervano");
  res.set("X-Content-Type-Options", "nosniff");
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
    : hub_(hub),
      executor_(stream.get_executor()),
      ws_(std::move(stream)),
      writeWatchdog_(executor_),
      closeTimer_(executor_),
      pingTimer_(executor_) {
  hub_.sessionStarted();
}

WebsocketSession::~WebsocketSession() {
  // Only reached with the loop still registered when the io_context dropped our pending handlers
  // without running them (the process or a test is shutting down).
  if (sub_ && !ended_) hub_.deleteSubscriber(sub_);
  if (place_ != 0) hub_.places().remove(place_);
  hub_.sessionEnded();
}

void WebsocketSession::run(http::request<http::string_body>&& req) {
  net::dispatch(ws_.get_executor(), [self = shared_from_this(), r = std::move(req)]() mutable {
    self->req_ = std::move(r);
    self->start();
  });
}

void WebsocketSession::start() {
  const bool originChecked = !(hub_.AcceptOptions && hub_.AcceptOptions->InsecureSkipVerify);
  if (auto refusal = checkUpgrade(req_, originChecked)) {
    LOG_BOUNDED(hub_.refusedLines, executor_, nullptr, log::Level::Error, "%s", refusal->text.c_str());
    refuse(refusal->status, refusal->text);
    return;
  }
  // Only a request that passed may cost another websocket its place: a page refused for its Origin
  // must not be able to push the user's own page out.
  std::weak_ptr<WebsocketSession> weak = weak_from_this();
  place_ = hub_.places().add(hub_.MaxSessions, [weak, executor = executor_] {
    if (auto self = weak.lock()) net::post(executor, [self] { self->evicted(); });
  });

  beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
  ws_.set_option(deflateOptions());
  ws_.set_option(websocket::stream_base::decorator([req = &req_](websocket::response_type& res) {
    refineRefusalStatus(*req, res);
    decorateReply(res);
  }));
  ws_.async_accept(req_, beast::bind_front_handler(&WebsocketSession::onAccept, shared_from_this()));
}

void WebsocketSession::evicted() {
  if (ended_) return;
  LOG_BOUNDED(hub_.dropLines, executor_, nullptr, log::Level::Debug,
              "websockets full: dropped the one heard from least recently");
  droppedByUs_ = true;
  dropConnection();
}

void WebsocketSession::refuse(http::status status, const std::string& text) {
  auto res = std::make_shared<http::response<http::string_body>>(status, req_.version());
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  decorateReply(*res);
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
    // Beast has already sent the HTTP error reply; an abort is our own doing (the place was lost).
    if (!droppedByUs_ && ec != net::error::operation_aborted)
      LOG_BOUNDED(hub_.refusedLines, executor_, nullptr, log::Level::Error, "%s", ec.message().c_str());
    dropConnection();
    return;
  }
  // From here on our own timers bound every wait; a stream deadline would also cut the reader,
  // which waits for as long as the page stays open.
  beast::get_lowest_layer(ws_).expires_never();
  hub_.places().touch(place_);
  ws_.auto_fragment(false);
  ws_.text(true);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { onControlFrame(kind); });
  armPing();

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

void WebsocketSession::onControlFrame(websocket::frame_type kind) {
  // Any frame shows the peer is there.
  heardSincePing_ = true;
  hub_.places().touch(place_);
  if (kind == websocket::frame_type::close) onPeerClose();
}

void WebsocketSession::armPing() {
  pingTimer_.expires_after(hub_.PingInterval);
  pingTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onPingTimer();
  });
}

void WebsocketSession::onPingTimer() {
  if (ended_ || stopped_ || closeStarted_) return;
  if (pingSent_ && !heardSincePing_) {
    LOG_BOUNDED(hub_.dropLines, executor_, nullptr, log::Level::Debug,
                "dropped a websocket that answered no ping");
    droppedByUs_ = true;
    dropConnection();
    return;
  }
  pingSent_ = true;
  heardSincePing_ = false;
  // One ping at a time; Beast holds it back while a message is being written.
  if (!pingInFlight_) {
    pingInFlight_ = true;
    ws_.async_ping({}, [self = shared_from_this()](beast::error_code) { self->pingInFlight_ = false; });
  }
  armPing();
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
  // A connection we dropped on purpose has had its line already; what its operations ran into then is
  // part of that.
  if (!droppedByUs_ && !isExpectedEnd(ec, ws_.reason().code))
    LOG_BOUNDED(hub_.failureLines, executor_, nullptr, log::Level::Error, "%s", ec.message().c_str());
  pingTimer_.cancel();
  hub_.deleteSubscriber(sub_);
  requestClose(CloseReason(websocket::close_code::internal_error, ""));
}

void WebsocketSession::dropConnection() { beast::get_lowest_layer(ws_).close(); }

}  // namespace tervano::wshandler
