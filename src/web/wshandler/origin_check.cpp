#include "web/wshandler/origin_check.h"

#include "base/ascii.h"
#include "base/host_port.h"
#include "base/strfmt.h"

namespace tervano::wshandler {
Result<std::string> urlHost(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Failure{"invalid control character in URL"};

  std::string_view rest = url.substr(0, url.find('#'));
  bool hasScheme = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (ascii::isAlpha(c)) continue;
    if (ascii::isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Failure{"missing protocol scheme"};
      hasScheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));

  if (!hasScheme) {
    auto firstSegment = rest.substr(0, rest.find('/'));
    if (firstSegment.find(':') != std::string_view::npos)
      return Failure{"first path segment in URL cannot contain colon"};
  }
  if (rest.substr(0, 2) != "//") return std::string();
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::string();  // "file:///x": no host at all
  // The same reading of host and port as the Host header's, and the same words for its mistakes.
  if (auto hp = parseHostPort(authority, PortRule::Optional); !hp) return hp.error();
  return std::string(authority);
}

Error checkOrigin(std::string_view origin, std::string_view host) {
  auto originHost = urlHost(origin);
  if (!originHost)
    return makeError(strprintf("failed to parse Origin header %s: %s", quote(origin).c_str(),
                               originHost.error().msg.c_str()));
  // "null" parses to an empty host, so it is refused for every non-empty Host.
  if (!ascii::equalsIgnoreCase(*originHost, host))
    return makeError(strprintf("request Origin %s is not authorized for Host %s", quote(origin).c_str(),
                               quote(host).c_str()));
  return {};
}

}  // namespace tervano::wshandler
