// What an HTTP handler of this program sees and writes: the request as read with its decoded URL
// path, and a Beast response whose headers go out in the order they were set.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string>

#include "web/http/reply_body.h"

namespace tervano::files {

struct Request {
  boost::beast::http::request<boost::beast::http::string_body> msg;  // as read; target() is the raw URL
  std::string path;      // the decoded URL path; the router hands over clean paths only
  std::string rawQuery;  // after "?", still encoded; empty when there is none
};

// Status 200 and no headers when a handler gets it. The server adds Date, and Content-Length from
// the body when the handler set none; for HEAD it sends the headers only.
using Response = boost::beast::http::response<ReplyBody>;

// Called on the connection's own strand; many connections call handlers at once, so a handler does
// its own locking. A handler must not block for long: the server runs on a small thread pool.
using Handler = std::function<void(Response& w, const Request& r)>;

// The standard not-found reply: 404, "text/plain; charset=utf-8", nosniff, "404 page not found\n".
void NotFound(Response& w, const Request& r);

}  // namespace tervano::files
