// Accepts the web server's connections, one at a time, and starts an HttpSession on a strand of its
// own for each, or closes the connection at once when the connection limit is reached.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>

#include "app/serving_state.h"

namespace tervano::web {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // The acceptor must already listen.
  Listener(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor&& acceptor,
           std::shared_ptr<ServingState> state);

  // Starts accepting; returns at once. Accepting goes on until the io_context stops.
  void run();

 private:
  void doAccept();
  void onAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::shared_ptr<ServingState> state_;
};

}  // namespace tervano::web
