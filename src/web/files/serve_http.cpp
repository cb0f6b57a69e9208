#include "web/files/serve_http.h"

#include <string>

#include "base/time_text.h"
#include "web/files/cache_policy.h"
#include "web/files/static_files.h"

namespace tervano::files {

namespace http = boost::beast::http;

Handler notFoundHandler = NotFound;

namespace {

const staticFilesFile* lookup(std::string_view key) {
  const auto it = staticFiles.find(key);
  return it == staticFiles.end() ? nullptr : &it->second;
}

}  // namespace

void ServeHTTP(Response& w, const Request& r) {
  std::string_view key = r.path;
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);

  const staticFilesFile* f = lookup(key);
  std::string indexKey;
  if (!f) {
    if (!key.empty() && key.back() != '/') return notFoundHandler(w, r);
    indexKey = std::string(key) + "index.html";
    f = lookup(indexKey);
    if (!f) return notFoundHandler(w, r);
    key = indexKey;
  }

  // On a 304 too: the browser refreshes the headers it stored with the file from it.
  w.set(http::field::cache_control, cacheControl(key));

  // Only the bare digest matches: the page never sends anything else, and a quoted, weak or listed
  // tag from some other client just gets the full reply.
  const auto ifNoneMatch = r.msg.find(http::field::if_none_match);
  if (!f->hash.empty()) {
    if (ifNoneMatch != r.msg.end() && std::string_view(ifNoneMatch->value()) == f->hash) {
      w.result(http::status::not_modified);
      return;
    }
    w.set("Etag", f->hash);
  }

  if (f->mtime) {
    // A tag that did not match has the last word (RFC 9110, 13.1.3): all files of a build share
    // its date, so an older build installed later, or another build of the same commit, would
    // otherwise pass for the browser's copy.
    const auto since =
        ifNoneMatch == r.msg.end() ? parseHttpDate(r.msg[http::field::if_modified_since]) : std::nullopt;
    // The header has whole seconds; a file changed within that second still counts as unmodified.
    if (since && *f->mtime < *since + std::chrono::seconds(1)) {
      w.result(http::status::not_modified);
      return;
    }
    w.set(http::field::last_modified,
          formatHttpDate(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*f->mtime)));
  }

  w.set(http::field::content_type, f->mime);

  if (f->size == 0) {
    w.set(http::field::content_length, std::to_string(f->data.size()));
    w.body().borrow(f->data);
    return;
  }

  // Quality values are deliberately not parsed: "gzip;q=0" still gets gzip, which every browser
  // handles anyway.
  if (w.find(http::field::content_encoding) == w.end() &&
      std::string_view(r.msg[http::field::accept_encoding]).find("gzip") != std::string_view::npos) {
    w.set(http::field::content_encoding, "gzip");
    w.set(http::field::content_length, std::to_string(f->data.size()));
    w.body().borrow(f->data);
    return;
  }

  w.set(http::field::content_length, std::to_string(f->size));
  w.body().gunzip(f->data, static_cast<std::uint64_t>(f->size));
}

}  // namespace tervano::files
