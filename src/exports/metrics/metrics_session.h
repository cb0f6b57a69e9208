// One scraper's connection to the metrics listener: reads requests one after the other (kept alive
// between scrapes), answers each, and ends with the connection. It owns itself through
// shared_from_this; the listener counts it while it lives.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>

#include "exports/metrics/metrics_server.h"

namespace tervano::metrics {

// What the sessions of one listener share; fixed once it serves, apart from the count.
struct MetricsServing {
  MetricsServer::Render render;
  MetricsServer::Limits limits;
  std::atomic<std::size_t> open{0};  // sessions alive now
};

class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
 public:
  MetricsSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<MetricsServing> serving);
  ~MetricsSession();
  void Run();

 private:
  void doRead();
  void onRead(boost::beast::error_code ec, std::size_t);
  void onWrite(bool close, boost::beast::error_code ec, std::size_t);

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  boost::beast::http::response<boost::beast::http::string_body> res_;
  const std::shared_ptr<MetricsServing> serving_;
  bool first_ = true;
};

}  // namespace tervano::metrics
