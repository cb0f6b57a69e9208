// The HTTP handler of the embedded web files: entity tags, modification times, how long to keep each
// file, and the stored gzip bytes for clients that accept them (decompressed on the fly for the others).
#pragma once

#include "web/http/handler.h"

namespace tervano::files {

// Answers from staticFiles. The path must be clean (the router redirects other paths, and lets GET
// and HEAD through only); "" and paths ending in "/" look for their "index.html". Every reply,
// a 404 included, carries "Cross-Origin-Resource-Policy: same-origin"; every reply for a file, a 304
// included, its Cache-Control (cache_policy.h), and for an HTML file "Content-Security-Policy:
// frame-ancestors 'none'" and "X-Frame-Options: DENY". A file stored compressed goes out as stored
// to a client whose Accept-Encoding lines take gzip (quality values honoured, names in any case),
// decompressed to the others; its replies carry "Vary: Accept-Encoding", and the gzip form's tag is
// the digest followed by "-gzip" (the plain form's is the digest). An If-Modified-Since header
// counts only when the request has no If-None-Match. Any thread may call it; the table is read-only.
void ServeHTTP(Response& w, const Request& r);

// Called by ServeHTTP for paths the table lacks; NotFound unless replaced before serving starts.
extern Handler notFoundHandler;

}  // namespace tervano::files
