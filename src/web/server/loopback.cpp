/*
 * Judges the text alone, without a name lookup: an origin loses its scheme, and the remaining
 * authority must be the literal name or parse as a loopback address.
 */
#include "web/server/loopback.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <string>

#include "base/ascii.h"
#include "base/host_port.h"

namespace tervano::web {

bool isLoopbackAuthority(std::string_view hostPort) {
  const auto hp = parseHostPort(hostPort, PortRule::Optional);
  if (!hp) return false;
  boost::system::error_code ec;
  if (hp->ipv6) {
    const auto a = boost::asio::ip::make_address_v6(hp->host, ec);
    return !ec && a.is_loopback();
  }
  if (ascii::equalsIgnoreCase(hp->host, "localhost")) return true;
  // inet_pton rules: exactly four decimal parts, no leading zeros, nothing after them.
  const auto a = boost::asio::ip::make_address_v4(hp->host, ec);
  return !ec && a.is_loopback();
}

bool isLoopbackOrigin(std::string_view origin) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && ascii::equalsIgnoreCase(origin.substr(0, scheme.size()), scheme))
      return isLoopbackAuthority(origin.substr(scheme.size()));
  }
  return false;
}

}  // namespace tervano::web
