#include "web/server/loopback.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/core/string.hpp>
#include <string>

namespace tervano::web {
namespace {

bool allDigits(std::string_view s) {
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// inet_pton rules: exactly four decimal parts, no leading zeros, nothing after them.
bool isLoopbackV4(std::string_view host) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v4(std::string(host), ec);
  return !ec && a.is_loopback();
}

bool isLoopbackV6(std::string_view host) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v6(std::string(host), ec);
  return !ec && a.is_loopback();
}

}  // namespace

bool isLoopbackAuthority(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return false;
    if (!port.empty()) port.remove_prefix(1);
    return allDigits(port) && isLoopbackV6(host);
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!allDigits(port) || host.empty()) return false;
  return boost::beast::iequals(host, "localhost") || isLoopbackV4(host);
}

bool isLoopbackOrigin(std::string_view origin) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && boost::beast::iequals(origin.substr(0, scheme.size()), scheme))
      return isLoopbackAuthority(origin.substr(scheme.size()));
  }
  return false;
}

}  // namespace tervano::web
