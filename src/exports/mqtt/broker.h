// The broker option read into what the client library needs: the address it connects to, the
// credentials apart from it, and the option's text safe to show in a log line or an error.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace tervano::mqtt {

struct Broker {
  std::string uri;                      // what the client library connects to; never holds credentials
  std::string shown;                    // the option as written, its password (if any) masked: MaskPassword
  std::string host;                     // as in `uri`; an IPv6 literal keeps its brackets
  std::string port;                     // as in `uri`, or the scheme's default
  bool tls = false;                     // ssl://, wss:// and their aliases
  std::optional<std::string> user;      // the URI's user part, percent-decoded; none when empty
  std::optional<std::string> password;  // the URI's password part, percent-decoded
};

// Reads the broker option:
//  - the user part comes off first (SplitUserInfo: after "scheme://", up to the last "@"), so that
//    "mqtt://ann:pw#x/y?@host" is user "ann" with password "pw#x/y?" at "host"; the rest is read
//    as the address;
//  - ":1883" becomes "tcp://127.0.0.1:1883"; an address without "://" gets "tcp://" in front;
//  - the scheme selects the transport: tcp and mqtt give "tcp://", ssl, tls, tcps, mqtts and
//    mqtt+ssl give "ssl://" (TLS), ws and wss stay (websocket, path and query kept);
//  - only scheme, host and port reach `uri` for TCP and TLS (the path is dropped); a missing port
//    becomes 1883 for TCP and 8883 for TLS; "user:password@" goes to `user` and `password`.
// Errors name the option (password masked, MaskPassword) and what is wrong with it, never quoting
// the user part, after the client library's own words: "no servers defined to connect to: broker
// \"tcp://h:99999\": the port must be a number from 1 to 65535" (the host and port refused in the
// words of parseHostPort, base/host_port.h); "unknown protocol: ..." for any
// other scheme; "unix socket brokers are not supported: ..." (the client library has no local
// sockets).
Result<Broker> ParseBroker(const std::string& option);

// ParseBroker's `uri` alone.
Result<std::string> PrepareBroker(const std::string& option);

}  // namespace tervano::mqtt
