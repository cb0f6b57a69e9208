// One HTTP connection of the web server: reads requests, routes them and writes the replies, one at
// a time, on its own strand, until the client closes, a limit is hit, or "/ws" takes the connection.
// The session owns itself: every pending operation holds it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>

#include "web/server/serving_state.h"

namespace tervano::web {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // The socket's executor must be a strand of its own. Counts itself in state->open until destroyed.
  HttpSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<ServingState> state);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Starts reading; returns at once.
  void run();

 private:
  void doRead();
  void onRead(boost::beast::error_code ec, std::size_t);
  void handle();
  void replyError(boost::beast::http::status status);
  void doWrite();
  void onWrite(bool close, boost::beast::error_code ec, std::size_t);
  void doClose();
  void drainAndClose();
  void doDrain();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<ServingState> state_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Request req_;
  Response res_;
  bool head_ = false;   // the request being answered is HEAD
  bool first_ = true;   // no request read yet
  bool drain_ = false;  // the reply is an error and the client may still be sending
  std::size_t drained_ = 0;
};

}  // namespace tervano::web
