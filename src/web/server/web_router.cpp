#include "web/server/web_router.h"

#include <iterator>

#include "base/ascii.h"
#include "web/server/loopback.h"

namespace tervano::web {

namespace http = boost::beast::http;

namespace {

std::optional<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = ascii::hexValue(s[i + 1]), lo = ascii::hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool isSchemeChar(char c, bool first) {
  if (first) return ascii::isAlpha(c);
  return ascii::isAlnum(c) || c == '+' || c == '-' || c == '.';
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void badRequest(Response& w) {
  w.result(http::status::bad_request);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.keep_alive(false);
  w.body().assign("400 Bad Request");
}

// Unlike a malformed request, a refused one leaves the connection in order: it stays open if the
// client asked for that.
void misdirected(Response& w) {
  w.result(http::status::misdirected_request);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body().assign("421 Misdirected Request: this server answers requests for localhost only\n");
}

void methodNotAllowed(Response& w) {
  w.result(http::status::method_not_allowed);
  w.set(http::field::allow, "GET, HEAD");
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.body().assign("405 Method Not Allowed\n");
}

enum class HostCheck { Local, Foreign, Malformed };

// Browsers always name the host they mean, and a web site that had its own name resolve to
// 127.0.0.1 reaches us only under that name. An HTTP/1.0 client may leave the header out; no
// browser does, so such a request comes from a program on this computer. An absolute target names a
// host as well; whatever a request names, every name must be ours, so that no later check (the
// websocket's Origin rule compares with the Host header) can be led by the one that was not checked.
HostCheck checkHost(const Request& r, const Target& t, std::string* refused) {
  const auto [first, last] = r.msg.equal_range(http::field::host);
  const auto count = std::distance(first, last);
  if (count > 1) return HostCheck::Malformed;
  if (count == 0 && r.msg.version() >= 11) return HostCheck::Malformed;
  for (const std::optional<std::string_view> authority :
       {t.authority ? std::optional<std::string_view>(*t.authority) : std::nullopt,
        count == 1 ? std::optional<std::string_view>(first->value()) : std::nullopt}) {
    if (!authority || isLoopbackAuthority(*authority)) continue;
    if (refused) *refused = std::string(*authority);
    return HostCheck::Foreign;
  }
  return HostCheck::Local;
}

// A body for GET only, as browsers show it when they do not follow the redirect.
void redirect(Response& w, const Request& r, const std::string& location) {
  w.result(http::status::moved_permanently);
  w.set(http::field::location, location);
  const auto method = r.msg.method();
  if (method == http::verb::get || method == http::verb::head)
    w.set(http::field::content_type, "text/html; charset=utf-8");
  if (method == http::verb::get)
    w.body().assign("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

Routed serveWith(const Handler& h, Response& w, const Request& r) {
  if (h)
    h(w, r);
  else
    files::NotFound(w, r);
  return Routed::Replied;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in;
  if (p.front() != '/') in = "/";
  in.append(p);
  // Lexical clean of a rooted path: drop empty and "." elements, let ".." remove the element before
  // it, and never climb above the root.
  std::string out = "/";
  const std::size_t n = in.size();
  std::size_t r = 1;
  while (r < n) {
    if (in[r] == '/') {
      ++r;
    } else if (in[r] == '.' && (r + 1 == n || in[r + 1] == '/')) {
      ++r;
    } else if (in[r] == '.' && in[r + 1] == '.' && (r + 2 == n || in[r + 2] == '/')) {
      r += 2;
      if (out.size() > 1) {
        std::size_t cut = out.size() - 1;
        while (cut > 1 && out[cut] != '/') --cut;
        out.resize(cut);
      }
    } else {
      if (out.size() != 1) out += '/';
      for (; r < n && in[r] != '/'; ++r) out += in[r];
    }
  }
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

std::optional<Target> parseTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty() || rest == "*") return std::nullopt;
  Target t;
  if (rest.front() != '/') {
    std::size_t i = 0;
    while (i < rest.size() && isSchemeChar(rest[i], i == 0)) ++i;
    if (i == 0 || i >= rest.size() || rest[i] != ':') return std::nullopt;
    rest.remove_prefix(i + 1);
    std::string_view authority;
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      const auto end = std::min(rest.find_first_of("/?"), rest.size());
      authority = rest.substr(0, end);
      rest.remove_prefix(end);
    }
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?') return std::nullopt;
    t.authority = std::string(authority);
  }
  const auto q = rest.find('?');
  if (q != std::string_view::npos) {
    t.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto path = unescapePath(rest);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

std::string escapePath(std::string_view path) {
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = ascii::isAlnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '$' ||
                      ch == '&' || ch == '+' || ch == ',' || ch == '/' || ch == ':' || ch == ';' ||
                      ch == '=' || ch == '@';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += ascii::kHexUpper[c >> 4];
      out += ascii::kHexUpper[c & 15];
    }
  }
  return out;
}

Routed route(const Routes& routes, Request& r, Response& w, std::string* refusedAuthority) {
  auto target = parseTarget(r.msg.target());
  if (!target) {
    badRequest(w);
    return Routed::Replied;
  }
  switch (checkHost(r, *target, refusedAuthority)) {
    case HostCheck::Local:
      break;
    case HostCheck::Foreign:
      misdirected(w);
      return Routed::Replied;
    case HostCheck::Malformed:
      badRequest(w);
      return Routed::Replied;
  }
  // Nothing here changes anything, so nothing answers any other method.
  if (const auto method = r.msg.method(); method != http::verb::get && method != http::verb::head) {
    methodNotAllowed(w);
    return Routed::Replied;
  }
  r.path = std::move(target->path);
  r.rawQuery = std::move(target->rawQuery);

  const std::string clean = cleanPath(r.path);
  if (clean != r.path) {
    redirect(w, r, escapePath(clean) + (r.rawQuery.empty() ? "" : "?" + r.rawQuery));
    return Routed::Replied;
  }

  if (r.path == "/devices") return serveWith(routes.devices, w, r);
  if (r.path == "/history" || r.path == "/history/modules") return serveWith(routes.history, w, r);
  if (r.path == "/ws") {
    if (routes.ws) return Routed::WebSocket;
    return serveWith(nullptr, w, r);
  }
  // The browser application's own route: a reload of that page must still get the page.
  if (r.path == "/live") r.path.erase(1);  // to "/" (erase, not assign: GCC 12 warns falsely on the latter)
  return serveWith(routes.files, w, r);
}

}  // namespace tervano::web
