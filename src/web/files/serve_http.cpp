#include "web/files/serve_http.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/time_text.h"
#include "web/files/cache_policy.h"
#include "web/files/static_files.h"

namespace tervano::files {

namespace http = boost::beast::http;

Handler notFoundHandler = NotFound;

namespace {

// Appended to the digest to tag the gzip form, which has other bytes than the file.
constexpr std::string_view kGzipTagSuffix = "-gzip";

const staticFilesFile* lookup(std::string_view key) {
  const auto it = staticFiles.find(key);
  return it == staticFiles.end() ? nullptr : &it->second;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The weight of one element of Accept-Encoding ("gzip;q=0.5"): 1 without a q parameter, nullopt when
// the parameter is no quality value (the element then counts as absent).
std::optional<double> weight(std::string_view params) {
  double q = 1;
  while (!params.empty()) {
    const auto semi = params.find(';');
    const std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || ascii::toLower(p[0]) != 'q' || p[1] != '=') continue;
    // "0", "0.5", "1.000": at most three decimals, nothing above 1.
    const std::string_view v = p.substr(2);
    if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
    if (v.size() > 1 && v[1] != '.') return std::nullopt;
    for (std::size_t i = 2; i < v.size(); ++i)
      if (!ascii::isDigit(v[i])) return std::nullopt;
    q = std::strtod(std::string(v).c_str(), nullptr);
    if (q > 1) return std::nullopt;
  }
  return q;
}

// Whether the client takes gzip, from every Accept-Encoding line together: "gzip" (or its old name
// "x-gzip") with a weight above 0, or else "*" with a weight above 0. Names in any case.
bool acceptsGzip(const Request& r) {
  std::optional<double> gzip, any;
  const auto [first, last] = r.msg.equal_range(http::field::accept_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view element = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      const auto semi = element.find(';');
      const std::string_view coding = trim(element.substr(0, semi));
      const auto q = weight(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
      if (!q) continue;
      if (ascii::equalsIgnoreCase(coding, "gzip") || ascii::equalsIgnoreCase(coding, "x-gzip")) {
        gzip = std::max(gzip.value_or(0), *q);
      } else if (coding == "*") {
        any = *q;
      }
    }
  }
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

}  // namespace

void ServeHTTP(Response& w, const Request& r) {
  // Another site may not load anything of ours, not even to learn from a reply whether the
  // program runs; a 404 included.
  w.set("Cross-Origin-Resource-Policy", "same-origin");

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
  if (f->mime.starts_with("text/html")) {
    // The page shows live data and takes clicks: no other site may frame it.
    w.set("Content-Security-Policy", "frame-ancestors 'none'");
    w.set("X-Frame-Options", "DENY");
  }

  // The stored gzip bytes go out to a client that takes them; the two forms are two different
  // replies, told apart by caches through Vary and by their tags.
  const bool compressed = f->size != 0;
  const bool gzip = compressed && w.find(http::field::content_encoding) == w.end() && acceptsGzip(r);
  if (compressed) w.set(http::field::vary, "Accept-Encoding");
  std::string tag;
  if (!f->hash.empty())
    tag = gzip ? std::string(f->hash) + std::string(kGzipTagSuffix) : std::string(f->hash);

  // Only the bare tag matches: the page never sends anything else, and a quoted, weak or listed
  // tag from some other client just gets the full reply.
  const auto ifNoneMatch = r.msg.find(http::field::if_none_match);
  if (!tag.empty()) {
    if (ifNoneMatch != r.msg.end() && std::string_view(ifNoneMatch->value()) == tag) {
      w.result(http::status::not_modified);
      return;
    }
    w.set("Etag", tag);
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

  if (!compressed) {
    w.set(http::field::content_length, std::to_string(f->data.size()));
    w.body().borrow(f->data);
    return;
  }

  if (gzip) {
    w.set(http::field::content_encoding, "gzip");
    w.set(http::field::content_length, std::to_string(f->data.size()));
    w.body().borrow(f->data);
    return;
  }

  w.set(http::field::content_length, std::to_string(f->size));
  w.body().gunzip(f->data, static_cast<std::uint64_t>(f->size));
}

}  // namespace tervano::files
