#include "exports/mqtt/broker.h"

#include <array>
#include <string_view>

#include "base/ascii.h"
#include "base/host_port.h"
#include "base/strfmt.h"
#include "base/userinfo.h"

namespace tervano::mqtt {

namespace {

// The client library's own words for these refusals come first, so that the familiar text stays.
constexpr const char* kNoServers = "no servers defined to connect to";
constexpr const char* kUnknownProtocol = "unknown protocol";

enum class Transport { Tcp, Tls, Ws, Wss, Unix };

struct SchemeEntry {
  std::string_view scheme;
  Transport transport;
};

constexpr std::array kSchemes = {
    SchemeEntry{"tcp", Transport::Tcp},      SchemeEntry{"mqtt", Transport::Tcp},
    SchemeEntry{"ssl", Transport::Tls},      SchemeEntry{"tls", Transport::Tls},
    SchemeEntry{"tcps", Transport::Tls},     SchemeEntry{"mqtts", Transport::Tls},
    SchemeEntry{"mqtt+ssl", Transport::Tls}, SchemeEntry{"ws", Transport::Ws},
    SchemeEntry{"wss", Transport::Wss},      SchemeEntry{"unix", Transport::Unix},
};

struct Uri {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 literal keeps its brackets
  std::string port;    // digits, or empty
  std::string rest;    // path and query
};

// Percent signs must start a two-digit escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !ascii::isHexDigit(s[i + 1]) || !ascii::isHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Escapes are checked by validEscapes first.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(ascii::hexValue(s[i + 1]) << 4 | ascii::hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "scheme://host[:port][/path][?query][#fragment]" (the user part is taken off before), or why
// the text is not one.
Result<Uri> parseUri(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Failure{"it holds a control character"};
  }
  if (const auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);

  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return Failure{"no scheme before \"://\""};
  Uri uri;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(s[i], i == 0)) {
      return Failure{strprintf("scheme %s is not a URI scheme", quote(s.substr(0, colon)).c_str())};
    }
    uri.scheme += ascii::toLower(s[i]);
  }
  s.remove_prefix(colon + 1);
  // No authority, so no host to connect to.
  if (!s.starts_with("//"))
    return Failure{strprintf("no \"//\" after the scheme %s", quote(uri.scheme).c_str())};
  s.remove_prefix(2);

  const auto authEnd = s.find_first_of("/?");
  std::string_view auth = s.substr(0, authEnd);
  if (authEnd != std::string_view::npos) uri.rest = std::string(s.substr(authEnd));
  if (!validEscapes(uri.rest)) return Failure{"a \"%\" in the path is not followed by two hex digits"};

  // An empty authority names no host; the caller says so.
  if (auth.empty()) return uri;
  auto hostPort = parseHostPort(auth, PortRule::Optional);
  if (!hostPort) return hostPort.error();
  uri.host = hostPort->ipv6 ? "[" + hostPort->host + "]" : hostPort->host;
  uri.port = hostPort->port ? std::to_string(hostPort->port) : std::string();
  return uri;
}

std::string schemeList() {
  std::string out;
  for (const auto& e : kSchemes) {
    if (e.transport == Transport::Unix) continue;
    if (!out.empty()) out += ", ";
    out += e.scheme;
  }
  return out;
}

}  // namespace

Result<Broker> ParseBroker(const std::string& option) {
  const std::string shown = MaskPassword(option);
  const auto refuse = [&](const char* words, const std::string& why) {
    return Failure{strprintf("%s: broker %s: %s", words, quote(shown).c_str(), why.c_str())};
  };

  // ":1883" is a port on this computer, but "://..." is a URI without its scheme.
  if (option.starts_with("://")) return refuse(kNoServers, "no scheme before \"://\"");
  std::string text = option;
  if (text.starts_with(':')) text = "127.0.0.1" + text;
  // The user part first: whatever a password holds, the address is read without it.
  const UserInfoParts parts = SplitUserInfo(text);
  std::string address = std::string(parts.head) + std::string(parts.rest);
  if (address.find("://") == std::string::npos) address = "tcp://" + address;
  const auto uri = parseUri(address);
  if (!uri) return refuse(kNoServers, uri.error().msg);
  // Said without quoting: the user part may hold a password.
  if (parts.userInfo && !validEscapes(*parts.userInfo)) {
    return refuse(kNoServers, "a \"%\" in the user part is not followed by two hex digits");
  }

  const SchemeEntry* entry = nullptr;
  for (const auto& e : kSchemes) {
    if (e.scheme == uri->scheme) entry = &e;
  }
  if (entry == nullptr) {
    return refuse(kUnknownProtocol,
                  strprintf("scheme %s is none of %s", quote(uri->scheme).c_str(), schemeList().c_str()));
  }
  // A local socket names its path, not a host.
  if (entry->transport == Transport::Unix) {
    return Failure{strprintf("unix socket brokers are not supported: %s", shown.c_str())};
  }
  if (uri->host.empty() || uri->host == "[]") return refuse(kNoServers, "no host");

  Broker b;
  b.shown = shown;
  if (parts.userInfo) {
    const auto colon = parts.userInfo->find(':');
    std::string user = percentDecode(parts.userInfo->substr(0, colon));
    if (!user.empty()) b.user = std::move(user);
    if (colon != std::string_view::npos) b.password = percentDecode(parts.userInfo->substr(colon + 1));
  }
  b.host = uri->host;
  const auto portOr = [&](const char* defaultPort) {
    return uri->port.empty() ? std::string(defaultPort) : uri->port;
  };
  switch (entry->transport) {
    case Transport::Tcp:
      b.port = portOr("1883");
      b.uri = "tcp://" + b.host + ":" + b.port;
      break;
    case Transport::Tls:
      b.port = portOr("8883");
      b.uri = "ssl://" + b.host + ":" + b.port;
      b.tls = true;
      break;
    case Transport::Ws:
    case Transport::Wss:
      b.tls = entry->transport == Transport::Wss;
      b.port = portOr(b.tls ? "443" : "80");
      b.uri = uri->scheme + "://" + uri->host + (uri->port.empty() ? "" : ":" + uri->port) + uri->rest;
      break;
    case Transport::Unix:
      break;
  }
  return b;
}

Result<std::string> PrepareBroker(const std::string& option) {
  auto b = ParseBroker(option);
  if (!b) return b.error();
  return std::move(b->uri);
}

}  // namespace tervano::mqtt
