// Accepts the web server's connections on one listening socket, one at a time, and starts an
// HttpSession for each on a strand of its own, taking the serving io_contexts in turn. Every
// connection is taken: when the table is full, the one idle longest makes room (connection_table.h).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <vector>

#include "web/server/serving_state.h"

namespace tervano::web {

class HttpAcceptor : public std::enable_shared_from_this<HttpAcceptor> {
 public:
  // The acceptor must already listen. Sessions go to the contexts in turn; every context must
  // outlive the listener.
  HttpAcceptor(std::vector<boost::asio::io_context*> contexts, boost::asio::ip::tcp::acceptor&& acceptor,
               std::shared_ptr<ServingState> state);

  // Starts accepting; returns at once. Accepting goes on until the acceptor's io_context stops.
  void run();

 private:
  void doAccept();
  void onAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

  std::vector<boost::asio::io_context*> contexts_;
  std::size_t next_ = 0;  // the context of the next session
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::shared_ptr<ServingState> state_;
};

}  // namespace tervano::web
