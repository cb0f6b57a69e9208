#include "base/host_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/ascii.h"

namespace tervano {
namespace {

// The longest name DNS can carry in its text form.
constexpr std::size_t kMaxNameLength = 253;

bool isNameChar(char c) { return ascii::isAlnum(c) || c == '-' || c == '.' || c == '_'; }

bool isIpv6Address(std::string_view s) {
  // inet_pton rules: the full and the "::"-shortened forms, an IPv4 tail; no zone, no blanks.
  const std::string text(s);
  in6_addr unused;
  return ::inet_pton(AF_INET6, text.c_str(), &unused) == 1;
}

// The decimal 1..65535 without a sign; leading zeros are a number all the same, as URL parsers take them.
Result<int> readPort(std::string_view s) {
  if (!ascii::allDigits(s)) return Failure{"the port must be a number from 1 to 65535"};
  long n = 0;
  for (const char c : s) {
    n = n * 10 + (c - '0');
    if (n > 65535) return Failure{"the port must be a number from 1 to 65535"};
  }
  if (n < 1) return Failure{"the port must be a number from 1 to 65535"};
  return static_cast<int>(n);
}

}  // namespace

std::string HostPort::String() const {
  std::string out = ipv6 ? "[" + host + "]" : host;
  if (port != 0) out += ":" + std::to_string(port);
  return out;
}

Result<HostPort> parseHostPort(std::string_view text, PortRule rule) {
  HostPort out;
  std::string_view host, port;
  bool hasPort = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return Failure{"the bracket around the IPv6 address is not closed"};
    host = text.substr(1, close - 1);
    if (!isIpv6Address(host)) return Failure{"no IPv6 address in the brackets"};
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Failure{"only :PORT may follow the IPv6 address"};
      port = after.substr(1);
      hasPort = true;
    }
    out.ipv6 = true;
  } else {
    host = text;
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      hasPort = true;
    }
    if (host.find(':') != std::string_view::npos) {
      if (isIpv6Address(text) || isIpv6Address(host))
        return Failure{"an IPv6 address goes in brackets: [ADDRESS]:PORT"};
      return Failure{"the host is no host name or address"};
    }
    if (host.empty()) return Failure{"no host"};
    if (host.size() > kMaxNameLength) return Failure{"the host is no host name or address"};
    for (const char c : host)
      if (!isNameChar(c)) return Failure{"the host is no host name or address"};
  }
  // "host:" with nothing after the colon lacks the port an address to connect to needs.
  if (!hasPort || (port.empty() && rule == PortRule::Required)) {
    if (rule == PortRule::Required) return Failure{"no port (HOST:PORT)"};
  } else {
    auto n = readPort(port);
    if (!n) return n.error();
    out.port = *n;
  }
  out.host = std::string(host);
  return out;
}

}  // namespace tervano
