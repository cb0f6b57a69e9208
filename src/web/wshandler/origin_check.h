// The Origin rule of the websocket upgrade: a page may only subscribe from the host and port it was
// served from, so that another site open in the same browser cannot read the live data.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tervano::wshandler {

// The host part ("host" or "host:port", as written) of a URL; empty for a URL without an authority
// ("null", "mailto:x"). Fails for text that does not parse as a URL, and for an authority that
// parseHostPort (base/host_port.h) refuses, with its words: no user part, no percent escapes.
Result<std::string> urlHost(std::string_view url);

// Empty when an upgrade with this Origin header value may proceed on a request for this Host header
// value; otherwise the refusal text for the 403 answer and the log:
//   request Origin "<origin>" is not authorized for Host "<host>"
// or, for an Origin that is not a URL, failed to parse Origin header "<origin>": <why>.
// An absent Origin header is the caller's business: it always passes.
Error checkOrigin(std::string_view origin, std::string_view host);

}  // namespace tervano::wshandler
