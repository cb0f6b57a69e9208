/*
 * Plays both ends of a WebSocket over loopback. HubServer reads one HTTP request per connection on
 * its two threads and hands socket and request to the hub. The clients make blocking calls out of
 * asynchronous ones: they set a time limit, start the operation and run their own io_context in
 * the calling thread until it is done. Between calls a client therefore reads nothing and answers
 * no ping. WsClient speaks the protocol through Beast, while RawWsClient takes frames apart itself
 * from buffer_, which upgrade must have cleared of the response head first.
 */
#include "support/ws_loopback.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace tervano::testing {

HubServer::HubServer(wshandler::WsHandler& hub)
    : hub_(hub), acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
  // Bound to port 0, the acceptor learns its real port from the system.
  port_ = acceptor_.local_endpoint().port();
  // Queued before the threads start, because run() returns at once when there is no work.
  accept();
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

// Handlers use this object and the hub, so both must outlive the joined threads.
HubServer::~HubServer() {
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

void HubServer::accept() {
  // Two threads run the context; a strand per connection keeps its handlers from running at the
  // same time.
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    struct Conn {
      explicit Conn(tcp::socket s) : stream(std::move(s)) {}
      beast::tcp_stream stream;
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
    };
    // The read's handler holds a share of conn, which keeps stream, buffer and request alive until
    // it has run. If the read fails, the last share goes and the socket closes.
    auto conn = std::make_shared<Conn>(std::move(socket));
    http::async_read(conn->stream, conn->buffer, conn->req, [this, conn](beast::error_code ec, std::size_t) {
      if (!ec) hub_.SubscribeHandler(std::move(conn->stream), std::move(conn->req));
    });
    accept();
  });
}

WsClient::WsClient(unsigned short port, WsClientOptions options)
    : port_(port), options_(std::move(options)) {}

// start gets a callback that stores the operation's result. Handlers may refer to locals of the
// caller, since this returns only when the context has run out of work.
beast::error_code WsClient::run(std::chrono::steady_clock::duration limit,
                                const std::function<void(std::function<void(beast::error_code)>)>& start) {
  beast::error_code result = net::error::timed_out;
  beast::get_lowest_layer(ws_).expires_after(limit);
  start([&result](beast::error_code ec) { result = ec; });
  // A context that ran out of work counts as stopped, and without restart() the next run() would
  // return at once.
  ioc_.restart();
  ioc_.run();
  return result;
}

beast::error_code WsClient::connect(std::chrono::seconds limit) {
  auto& tcpStream = beast::get_lowest_layer(ws_);
  beast::error_code ec;
  // Opened by hand, because the receive buffer has to be set before connecting to bear on the
  // window scale that TCP agrees at the start.
  tcpStream.socket().open(tcp::v4(), ec);
  if (ec) return ec;
  if (options_.receiveBuffer > 0)
    tcpStream.socket().set_option(net::socket_base::receive_buffer_size(options_.receiveBuffer), ec);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port_);
  ec = run(limit, [&](auto done) { tcpStream.async_connect(ep, [done](beast::error_code e) { done(e); }); });
  if (ec) return ec;
  // Deflate and Origin travel in the upgrade request, so both are set before the handshake.
  if (options_.offerDeflate) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws_.set_option(pmd);
  }
  if (!options_.origin.empty()) {
    ws_.set_option(websocket::stream_base::decorator(
        [origin = options_.origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
  }
  std::string host = "127.0.0.1:" + std::to_string(port_);
  return run(limit, [&](auto done) {
    // response_ keeps the server's answer, also when it refuses the upgrade.
    ws_.async_handshake(response_, host, "/ws", [done](beast::error_code e) { done(e); });
  });
}

beast::error_code WsClient::read(std::string& message, std::chrono::seconds limit) {
  beast::flat_buffer buffer;
  auto ec = run(limit, [&](auto done) {
    ws_.async_read(buffer, [done](beast::error_code e, std::size_t) { done(e); });
  });
  // Replaced on failure as well: it then holds whatever part had arrived, or nothing.
  message = beast::buffers_to_string(buffer.data());
  return ec;
}

beast::error_code WsClient::write(std::string_view message, bool binary) {
  // The setting lasts on the stream, so each write sets it anew.
  ws_.binary(binary);
  return run(10s, [&](auto done) {
    ws_.async_write(net::buffer(message), [done](beast::error_code e, std::size_t) { done(e); });
  });
}

// Done once the ping is sent; the pong is only taken in by a later read. A payload may have at
// most 125 bytes, the limit for control frames.
beast::error_code WsClient::ping(std::string_view payload) {
  websocket::ping_data data(payload.data(), payload.size());
  return run(10s, [&](auto done) { ws_.async_ping(data, [done](beast::error_code e) { done(e); }); });
}

// Sends the close frame and waits for the peer's, dropping messages that arrive in between.
beast::error_code WsClient::close(websocket::close_code code, std::string_view reason) {
  websocket::close_reason cr(code, beast::string_view(reason.data(), reason.size()));
  return run(10s, [&](auto done) { ws_.async_close(cr, [done](beast::error_code e) { done(e); }); });
}

// These calls take no error code, so a failure throws.
RawWsClient::RawWsClient(unsigned short port, int receiveBuffer) {
  auto& socket = stream_.socket();
  socket.open(tcp::v4());
  if (receiveBuffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
}

// Returns the response head with its closing blank line, or "" on failure. Each line in
// extraHeaders must end in CRLF. One limit of 10 s covers both the write and the read.
std::string RawWsClient::upgrade(const std::string& host, const std::string& extraHeaders) {
  std::string req = "GET /ws HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                    extraHeaders + "\r\n";
  stream_.expires_after(10s);
  std::size_t headEnd = 0;
  net::async_write(stream_, net::buffer(req), [&](beast::error_code ec, std::size_t) {
    if (ec) return;
    net::async_read_until(stream_, net::dynamic_buffer(buffer_), "\r\n\r\n",
                          [&](beast::error_code ec, std::size_t n) { headEnd = ec ? 0 : n; });
  });
  ioc_.restart();
  ioc_.run();
  std::string head = buffer_.substr(0, headEnd);
  // The read may go past the blank line; what follows is the start of the first frames and stays
  // for readFrame.
  buffer_.erase(0, headEnd);
  return head;
}

// Makes buffer_ hold at least n bytes, often more. On a timeout or a closed connection the bytes
// already there are kept.
bool RawWsClient::fill(std::size_t n) {
  while (buffer_.size() < n) {
    char chunk[4096];
    beast::error_code result = net::error::timed_out;
    std::size_t got = 0;
    stream_.expires_after(10s);
    stream_.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t k) {
      result = ec;
      got = k;
    });
    ioc_.restart();
    ioc_.run();
    if (result) return false;
    buffer_.append(chunk, got);
  }
  return true;
}

bool RawWsClient::readFrame(std::uint8_t& first, std::string& payload) {
  if (!fill(2)) return false;
  first = static_cast<std::uint8_t>(buffer_[0]);
  // Masks off the top bit. Servers send unmasked frames, so the payload follows the length
  // directly.
  std::uint64_t len = static_cast<std::uint8_t>(buffer_[1]) & 0x7f;
  std::size_t header = 2;
  if (len >= 126) {
    // 126 announces a two-byte length and 127 one of eight bytes, high byte first: 7E 01 2C means
    // 1 * 256 + 44 = 300, with a header of 4 bytes.
    const std::size_t extra = len == 126 ? 2 : 8;
    if (!fill(2 + extra)) return false;
    len = 0;
    for (std::size_t i = 0; i < extra; ++i) len = len << 8 | static_cast<std::uint8_t>(buffer_[2 + i]);
    header += extra;
  }
  if (!fill(header + len)) return false;
  payload = buffer_.substr(header, len);
  // Removed only when the frame is complete, so a call that failed halfway leaves buffer_ at a
  // frame's start.
  buffer_.erase(0, header + len);
  return true;
}

http::response<http::string_body> exchange(unsigned short port, const http::request<http::string_body>& req) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // A new response says 200; zero marks an exchange that failed before a status arrived.
  res.result(0);
  // Set once, so the 10 s cover connecting, writing and reading together.
  stream.expires_after(10s);
  stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      http::async_read(stream, buffer, res, [&](beast::error_code, std::size_t) {});
    });
  });
  ioc.run();
  return res;
}

http::request<http::string_body> upgradeRequest(const std::string& host) {
  // 11 is Beast's way to write HTTP/1.1.
  http::request<http::string_body> req(http::verb::get, "/ws", 11);
  req.set(http::field::host, host);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  return req;
}

}  // namespace tervano::testing
