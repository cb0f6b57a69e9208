// Loopback fixtures for the hub's tests and its fan-out benchmark: a tiny server that reads one HTTP
// request per connection and hands it to the hub the way the web server does for "/ws", and websocket
// clients with a deadline on every step.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/wshandler/wshandler.h"

namespace tervano::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Accepts on 127.0.0.1 (a free port) with two I/O threads, as the program's server runs; each
// connection gets its own strand.
class HubServer {
 public:
  explicit HubServer(wshandler::WsHandler& hub);
  ~HubServer();
  unsigned short port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The I/O threads, for measuring the time they spend.
  std::vector<std::thread>& ioThreads() { return threads_; }

 private:
  void accept();

  wshandler::WsHandler& hub_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

struct WsClientOptions {
  std::string origin;  // sent as the Origin header when not empty
  bool offerDeflate = false;
  int receiveBuffer = 0;  // SO_RCVBUF before connecting; 0 keeps the default
};

// A websocket client driven from the calling thread; every call gives up after its limit.
class WsClient {
 public:
  explicit WsClient(unsigned short port, WsClientOptions options = {});
  // Connects and upgrades; the server's reply is kept in response().
  beast::error_code connect(std::chrono::seconds limit = 10s);
  beast::error_code read(std::string& message, std::chrono::seconds limit = 10s);
  beast::error_code write(std::string_view message, bool binary = false);
  beast::error_code ping(std::string_view payload);
  beast::error_code close(websocket::close_code code, std::string_view reason);
  const websocket::response_type& response() const { return response_; }
  // The close frame the server sent, once a read or close has seen it.
  const websocket::close_reason& closeReason() const { return ws_.reason(); }
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

 private:
  beast::error_code run(std::chrono::steady_clock::duration limit,
                        const std::function<void(std::function<void(beast::error_code)>)>& start);

  unsigned short port_;
  WsClientOptions options_;
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  websocket::response_type response_;
};

// A client that speaks the websocket wire by hand, to see frame bits or to stall on purpose.
class RawWsClient {
 public:
  explicit RawWsClient(unsigned short port, int receiveBuffer = 0);
  // Sends an upgrade request for "/ws" with the given extra header lines ("Name: value\r\n" each)
  // and returns the reply's head, or "" when none came within the limit.
  std::string upgrade(const std::string& host, const std::string& extraHeaders = "");
  // Reads one unmasked frame from the server: its first byte (FIN, RSV1-3, opcode) and its payload.
  bool readFrame(std::uint8_t& first, std::string& payload);

 private:
  bool fill(std::size_t n);

  net::io_context ioc_;
  beast::tcp_stream stream_{ioc_};
  std::string buffer_;
};

// One plain HTTP exchange; the reply, or a reply with status 0 when the exchange failed.
http::response<http::string_body> exchange(unsigned short port, const http::request<http::string_body>& req);
// A well-formed upgrade request for "/ws" on this Host.
http::request<http::string_body> upgradeRequest(const std::string& host);

}  // namespace tervano::testing
