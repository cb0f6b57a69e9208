// Why a TLS broker's certificate is refused. The client library reports a failed chain check only
// as OpenSSL's bare "certificate verify failed" and a certificate for another host not at all;
// after such a failure one handshake of our own, with the same trust and host check, names the
// reason a user can act on.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tervano::mqtt {

// Connects to host:port (an IPv6 literal in brackets is allowed), completes a TLS handshake
// without giving up on the certificate, then checks it as the client does: against the CA file
// (when not empty) or the system's roots, and for naming `host`. Returns the problem, such as
// "unable to get local issuer certificate" or "it does not name the host \"127.0.0.1\"", or
// nullopt when the certificate passes or no handshake came about (nothing listens, no TLS, time
// limit reached). Blocks for at most about `limit`; any thread.
std::optional<std::string> CertificateProblem(const std::string& host, const std::string& port,
                                              const std::string& caFile, std::chrono::milliseconds limit);

}  // namespace tervano::mqtt
