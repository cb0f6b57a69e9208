// The TLS settings of the connection to the data-collection server: the built-in authority as the
// only trusted root, and the server name the certificate must be valid for.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace grpc {
class ChannelCredentials;
}

namespace tervano::siteplex {

struct Credentials {
  // TLS that trusts the built-in authority only; the system's roots are never consulted.
  std::shared_ptr<grpc::ChannelCredentials> transport;
  // The name the server's certificate must be valid for; sent as the server name indication
  // whatever host or address is dialled. gRPC takes it as a channel argument, not as part of
  // the credentials, so the channel's maker applies it.
  std::string serverName;
};

// Builds the TLS settings for `serverName` with the certificates of `trustedCaPem` as the only
// roots (the program passes its built-in authority). When the text holds no readable certificate, logs "grpc:
// credentials: failed to append certificates" at fatal level and ends the process with status 1. Any thread
// may call it.
Credentials createCredentials(const std::string& serverName, std::string_view trustedCaPem);

}  // namespace tervano::siteplex
