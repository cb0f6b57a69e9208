// One browser connection on "/ws": checks the upgrade request (Origin, key), takes a place in the hub
// (another websocket may lose its place to it), accepts the upgrade, then runs the close-on-read
// reader, the write loop of its Subscriber and the pings that find a peer gone silent. Every step
// runs on the connection's strand; the session owns itself (each pending handler holds a reference)
// and leaves the hub when its write loop ends.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "web/wshandler/wshandler.h"

namespace tervano::wshandler {

class WebsocketSession : public std::enable_shared_from_this<WebsocketSession> {
 public:
  // The hub must outlive the session.
  WebsocketSession(WsHandler& hub, boost::beast::tcp_stream&& stream);
  ~WebsocketSession();

  // Starts the handshake on the stream's strand; returns at once.
  void run(boost::beast::http::request<boost::beast::http::string_body>&& req);

 private:
  using CloseReason = boost::beast::websocket::close_reason;

  void start();
  // Answers the upgrade request with an error status and the text as body, then hangs up.
  void refuse(boost::beast::http::status status, const std::string& text);
  void onAccept(boost::beast::error_code ec);
  void onControlFrame(boost::beast::websocket::frame_type kind);
  void armPing();
  void onPingTimer();
  void evicted();
  void wake();
  void pump();
  void onWrite(boost::beast::error_code ec);
  void armWriteWatchdog(std::chrono::steady_clock::time_point deadline);
  void onWriteWatchdog();
  void readLoop();
  void onRead(boost::beast::error_code ec);
  void onPeerClose();
  void requestClose(const CloseReason& reason);
  void startClose(const CloseReason& reason);
  void armCloseTimer();
  void endLoop(boost::beast::error_code ec);
  void dropConnection();

  WsHandler& hub_;
  // The strand, kept apart from the stream so that other threads may post to it at any time.
  const boost::asio::any_io_executor executor_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::http::request<boost::beast::http::string_body> req_;
  std::shared_ptr<Subscriber> sub_;
  boost::asio::steady_timer writeWatchdog_;
  boost::asio::steady_timer closeTimer_;
  boost::asio::steady_timer pingTimer_;
  // Data messages are refused, so a few bytes of one are enough to notice it.
  std::array<char, 256> readBuf_{};

  // Everything below is touched on the strand only, except wakePending_.
  web::ConnectionTable::Id place_ = 0;  // 0 until the upgrade request passed its checks
  bool pingSent_ = false;               // a ping went out since the last timer tick
  bool heardSincePing_ = false;         // a control frame came in since that ping
  bool pingInFlight_ = false;
  bool droppedByUs_ = false;  // evicted or silent: the end is not a fault of the connection
  Message inFlight_;          // the message being written; keeps its bytes alive; null between writes
  std::chrono::steady_clock::time_point writeStarted_;
  bool watchdogArmed_ = false;
  bool writeTimedOut_ = false;
  bool loopStarted_ = false;  // OnNewSubscriber has returned; the loop may take messages
  bool stopped_ = false;      // the reader ended: the write loop is cancelled
  bool ended_ = false;        // the write loop ended and the subscriber left the hub
  // One close frame per connection: set by our first close attempt or by the browser's close frame.
  bool closeStarted_ = false;
  // A close requested while a write was in flight; Beast counts close frames as writes, so it
  // waits for that write to finish.
  std::optional<CloseReason> pendingClose_;
  std::atomic<bool> wakePending_{false};
};

}  // namespace tervano::wshandler
