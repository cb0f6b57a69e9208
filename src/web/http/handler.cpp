/*
 * Supplies the fallback reply that ServeHTTP reaches through notFoundHandler, adding its headers
 * to those already on the response.
 */
#include "web/http/handler.h"

namespace tervano::files {

namespace http = boost::beast::http;

void NotFound(Response& w, const Request&) {
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.result(http::status::not_found);
  w.body().assign("404 page not found\n");
}

}  // namespace tervano::files
