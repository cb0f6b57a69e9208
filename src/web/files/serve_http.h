// The HTTP handler of the embedded web files: entity tags, modification times, how long to keep each
// file, and the stored gzip bytes for clients that accept them (decompressed on the fly for the others).
#pragma once

#include "web/http/handler.h"

namespace tervano::files {

// Answers from staticFiles. The path must be clean (the router redirects other paths); "" and paths
// ending in "/" look for their "index.html". Every reply for a file, a 304 included, carries the
// file's Cache-Control (cache_policy.h). An If-Modified-Since header counts only when the request
// has no If-None-Match. Every method gets the same reply. Any thread may call it; the table is
// read-only.
void ServeHTTP(Response& w, const Request& r);

// Called by ServeHTTP for paths the table lacks; NotFound unless replaced before serving starts.
extern Handler notFoundHandler;

}  // namespace tervano::files
