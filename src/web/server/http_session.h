// One HTTP connection of the web server: reads requests, routes them and writes the replies, one at
// a time, on its own strand, until the client closes, a limit is hit, the connection loses its place
// to a newcomer, or "/ws" takes the connection. The session owns itself: every pending operation
// holds it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>

#include "web/server/serving_state.h"

namespace tervano::web {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // The socket's executor must be a strand of its own.
  HttpSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<ServingState> state);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Takes a place in state->connections (another connection may lose its place to it) and starts
  // reading; returns at once. Call once, on any thread.
  void run();

 private:
  void waitForRequest();
  void onFirstBytes(boost::beast::error_code ec, std::size_t n);
  void readRequest();
  void onRead(boost::beast::error_code ec, std::size_t);
  void handle();
  void replyError(boost::beast::http::status status);
  void doWrite();
  void writeSome();
  void onWriteSome(boost::beast::error_code ec, std::size_t);
  void doClose();
  void drainAndClose();
  void doDrain();
  void evicted();
  void leaveTable();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<ServingState> state_;
  ConnectionTable::Id place_ = 0;  // written by run() before the first handler
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Request req_;
  Response res_;
  std::optional<boost::beast::http::response_serializer<files::ReplyBody>> serializer_;
  bool closeAfterWrite_ = false;
  bool head_ = false;        // the request being answered is HEAD
  bool drain_ = false;       // the reply is an error and the client may still be sending
  bool handedOver_ = false;  // "/ws" has the connection now
  std::size_t drained_ = 0;
};

}  // namespace tervano::web
