#include "web/wshandler/origin_check.h"

#include <boost/beast/core/string.hpp>
#include <cctype>

#include "base/strfmt.h"

namespace tervano::wshandler {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  return isDigit(c) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// Characters a host may carry unescaped: unreserved, sub-delims, the IPv6 brackets and the port
// colon, plus the quote and angle brackets that browsers pass through; bytes >= 0x80 are UTF-8 host
// names and pass as well.
bool hostCharOk(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool userinfoCharOk(char c) {
  return isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=:%").find(c) != std::string_view::npos;
}

Result<std::string> decodeHost(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return Failure{strprintf("invalid URL escape %s", quote(s.substr(i, 3)).c_str())};
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
      continue;
    }
    if (!hostCharOk(c))
      return Failure{strprintf("invalid character %s in host name", quote(std::string_view(&c, 1)).c_str())};
    out += c;
  }
  return out;
}

Result<std::string> parseAuthority(std::string_view authority) {
  std::string_view hostport = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    for (char c : authority.substr(0, at))
      if (!userinfoCharOk(c)) return Failure{"invalid userinfo"};
    hostport = authority.substr(at + 1);
  }
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return Failure{"missing ']' in host"};
    auto after = hostport.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !allDigits(after.substr(1))))
      return Failure{strprintf("invalid port %s after host", quote(after).c_str())};
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    auto port = hostport.substr(colon);
    if (!allDigits(port.substr(1)))
      return Failure{strprintf("invalid port %s after host", quote(port).c_str())};
  }
  return decodeHost(hostport);
}

}  // namespace

Result<std::string> urlHost(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Failure{"invalid control character in URL"};

  std::string_view rest = url.substr(0, url.find('#'));
  bool hasScheme = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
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
  return parseAuthority(rest.substr(0, rest.find('/')));
}

Error checkOrigin(std::string_view origin, std::string_view host) {
  auto originHost = urlHost(origin);
  if (!originHost)
    return makeError(strprintf("failed to parse Origin header %s: %s", quote(origin).c_str(),
                               originHost.error().msg.c_str()));
  if (!boost::beast::iequals(*originHost, host))
    return makeError(strprintf("request Origin %s is not authorized for Host %s", quote(origin).c_str(),
                               quote(host).c_str()));
  return {};
}

}  // namespace tervano::wshandler
