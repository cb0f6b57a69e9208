// The routes of the local web server and what stands in front of them: a request for a host other
// than this computer is refused, a request whose path is not clean is redirected, "/devices" and
// "/ws" go to their handlers, everything else to the embedded files, with the browser application's
// own route "/live" served as "/".
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "web/http/handler.h"

namespace tervano::web {

using files::Handler;
using files::Request;
using files::Response;

// Takes over the connection of a request for "/ws", upgrade or not, and answers it itself. Called on
// the connection's strand, which is the stream's executor; it must return without waiting for the
// connection to end (continue asynchronously on that executor, or on a thread of its own). The
// server forgets the connection once the call returns.
using WebSocketHandler = std::function<void(
    boost::beast::tcp_stream&& stream, boost::beast::http::request<boost::beast::http::string_body>&& req)>;

// Registered before serving starts and never changed afterwards. An empty handler answers 404.
struct Routes {
  Handler devices;      // "/devices" exactly
  Handler history;      // "/history" and "/history/modules" exactly
  WebSocketHandler ws;  // "/ws" exactly
  Handler files;        // every other path; the program passes files::ServeHTTP
};

// The clean form of a URL path: rooted, no "." or ".." elements, no repeated slashes, with a trailing
// slash kept when the path had one ("" gives "/").
std::string cleanPath(std::string_view path);

// A request target split into its decoded path and its raw query. Origin form ("/a?b") and absolute
// form ("http://host/a?b") are understood; nullopt for anything else ("*", "a", bad %-escapes).
struct Target {
  std::string path;
  std::string rawQuery;
  // The absolute form's authority, as written ("host:port"; empty for "x:/a"); nullopt for the
  // origin form, whose authority is the Host header.
  std::optional<std::string> authority;
};
std::optional<Target> parseTarget(std::string_view target);

// A decoded path written as it goes into a Location header.
std::string escapePath(std::string_view path);

enum class Routed {
  Replied,    // w holds the reply
  WebSocket,  // hand the connection to routes.ws; w is untouched
};

// Fills r.path and r.rawQuery from the target, then routes. Before any route, "/ws" included, in this
// order: a target that is no URL path gets 400; an HTTP/1.1 request without a Host header, or any
// request with more than one, gets 400; a request whose Host header, or whose absolute target's
// authority, does not name this computer (isLoopbackAuthority; both must when both are there) gets
// 421 and a short text, and that authority goes to *refusedAuthority when given; a method other than
// GET and HEAD gets 405 with "Allow: GET, HEAD". Runs the handler it picks; exceptions from handlers
// pass through to the caller.
Routed route(const Routes& routes, Request& r, Response& w, std::string* refusedAuthority = nullptr);

}  // namespace tervano::web
