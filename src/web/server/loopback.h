// Which names stand for this computer: in the Host of a request and in the Origin of a page. The
// server listens on loopback only, yet any web site open in the user's browser can send requests
// there, under a name of its own that its DNS points at 127.0.0.1 ("DNS rebinding"); only the name a
// request carries tells where it was meant to go.
#pragma once

#include <string_view>

namespace tervano::web {

// True for "localhost" (in any case), an IPv4 address in 127.0.0.0/8 in dotted-decimal form and
// the IPv6 loopback address in brackets, each with or without a port ("localhost:8787", "[::1]"),
// read by parseHostPort (base/host_port.h). Any port from 1 to 65535: a forwarded port (ssh -L)
// arrives under a number other than ours. False for every other text, malformed ones included, and
// for names under ".localhost", which not every resolver keeps on this computer. Pure; any thread.
bool isLoopbackAuthority(std::string_view hostPort);

// True for an Origin header value of the form browsers send, "http://host[:port]" or
// "https://host[:port]", whose host part passes isLoopbackAuthority: the page itself, or a
// development server on this computer. False for "null", a path after the host, and anything else.
bool isLoopbackOrigin(std::string_view origin);

}  // namespace tervano::web
