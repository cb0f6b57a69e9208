// The one reader of "host:port" texts: the Host header and the authority of an absolute request
// target, the host part of an Origin, the --siteplex address and the broker URI's authority. Every
// one of them refuses the same mistake with the same words.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tervano {

struct HostPort {
  // A host name or IPv4 address as written (case kept), or an IPv6 address without its brackets.
  std::string host;
  // 1..65535; 0 when the text had no port (only with PortRule::Optional).
  int port = 0;
  // The host was written as an IPv6 address in brackets.
  bool ipv6 = false;

  // The text form: brackets around an IPv6 host, ":port" when there is a port.
  std::string String() const;
  bool operator==(const HostPort&) const = default;
};

enum class PortRule {
  Required,  // "host:port" only: an address to connect to
  Optional,  // "host" or "host:port": a name a request or a page was sent to
};

// Reads "host", "host:port", "[v6]" or "[v6]:port". A host is an IPv6 address (checked as one) in
// brackets, or a name of ASCII letters, digits, "-", "." and "_" (IPv4 addresses are names by that
// rule), at most 253 characters. Nothing else is taken: no scheme, user part, path, percent escape,
// blank or IPv6 zone. On failure the text of the refusal, without the input (callers quote it with
// the context they know), one of:
//   "no host"
//   "the host is no host name or address"
//   "an IPv6 address goes in brackets: [ADDRESS]:PORT"
//   "the bracket around the IPv6 address is not closed"
//   "no IPv6 address in the brackets"
//   "only :PORT may follow the IPv6 address"
//   "no port (HOST:PORT)"
//   "the port must be a number from 1 to 65535"
// Pure; any thread.
Result<HostPort> parseHostPort(std::string_view text, PortRule rule);

}  // namespace tervano
