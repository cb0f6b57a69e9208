// ServeHTTP over a real loopback connection, against the fixture table.
#include "web/files/serve_http.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/http_loopback.h"
#include "web/files/static_files.h"

namespace tervano::files {
namespace {

using testing::fetch;
using testing::HttpConn;
using testing::HttpReply;

// The text form of 1626189569, the build time that the records of the fixture table carry.
const char* kLastModified = "Tue, 13 Jul 2021 15:19:29 GMT";

// Reads the source file of the fixture build, so that bodies are compared with the original bytes
// and not with what the table stores.
std::string fixture(const std::string& path) {
  return testing::readFileBytes(std::string(TERVANO_TEST_WEBROOT) + "/" + path);
}

// Table keys have no leading slash: the request target "/robots.txt" belongs to the key
// "robots.txt".
const staticFilesFile& record(const std::string& path) { return staticFiles.at(path); }

// One server is started for the whole suite and shared by the tests through the static pointer.
// That works because they merely send requests, and none of them changes what the next one sees.
class ServeHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    web::Routes routes;
    routes.files = ServeHTTP;
    server_ = new testing::TestServer(routes);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int port() { return server_->port(); }
  static testing::TestServer* server_;
};
testing::TestServer* ServeHttp::server_ = nullptr;

// The page as a client without gzip gets it.
void expectFullIndex(const HttpReply& r) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // The tag goes out as the bare hash, without the quotes usual for an Etag.
  EXPECT_EQ(r.header("Etag"), std::string(record("index.html").hash));
  EXPECT_EQ(r.header("Last-Modified"), kLastModified);
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  // Vary is expected on the uncompressed reply too: a cache must not hand this form to a client
  // that would be sent the other one.
  EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
  EXPECT_TRUE(r.header("Date"));
  EXPECT_EQ(r.body, fixture("index.html"));
}

TEST_F(ServeHttp, RootAndIndexBothGiveThePage) {
  for (const char* target : {"/", "/index.html"}) {
    SCOPED_TRACE(target);
    const auto r = fetch(port(), "GET", target);
    ASSERT_TRUE(r);
    expectFullIndex(*r);
    // The length is that of the original file, although the table stores the page compressed.
    EXPECT_EQ(r->header("Content-Length"), std::to_string(fixture("index.html").size()));
  }
}

TEST_F(ServeHttp, MissingPathsGiveTheStandardNotFound) {
  // "/static/" looks for static/index.html; "/static" is not looked up any further.
  for (const char* target : {"/static/", "/static", "/nothing.js", "/index.htm"}) {
    SCOPED_TRACE(target);
    const auto r = fetch(port(), "GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->body, "404 page not found\n");
    // Without a tag the browser has nothing with which to revalidate a missing file later.
    EXPECT_FALSE(r->header("Etag"));
    // Another site must not tell a missing file from a present one either.
    EXPECT_EQ(r->header("Cross-Origin-Resource-Policy"), "same-origin");
  }
}

// The page takes clicks and shows live data: no other site may frame it, and no other site may load
// anything of ours (a favicon that loads tells that the program runs).
TEST_F(ServeHttp, ThePageCannotBeFramedAndNoFileLoadedByAnotherSite) {
  struct Case {
    const char* target;
    bool page;
  };
  for (const auto& c : {Case{"/", true}, Case{"/index.html", true}, Case{"/robots.txt", false},
                        Case{"/logo.svg", false}, Case{"/static/js/main.5e6f7a8b.chunk.js", false}}) {
    SCOPED_TRACE(c.target);
    // The second round asks with a date after the build and gets a 304. A browser updates its
    // stored headers from a 304, so the protecting headers have to be there in both replies.
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{},
          std::vector<std::string>{"If-Modified-Since: Wed, 14 Jul 2021 00:00:00 GMT"}}) {
      const auto r = fetch(port(), "GET", c.target, headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, headers.empty() ? 200 : 304);
      EXPECT_EQ(r->header("Cross-Origin-Resource-Policy"), "same-origin");
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
      if (c.page) {
        EXPECT_EQ(r->header("Content-Security-Policy"), "frame-ancestors 'none'");
        EXPECT_EQ(r->header("X-Frame-Options"), "DENY");
      } else {
        // The framing headers belong to the page alone; scripts, images and text files go without
        // them.
        EXPECT_FALSE(r->header("Content-Security-Policy"));
        EXPECT_FALSE(r->header("X-Frame-Options"));
      }
    }
  }
}

TEST_F(ServeHttp, IfNoneMatchMatchesOnlyTheBareHash) {
  const std::string hash(record("index.html").hash);
  {
    const auto r = fetch(port(), "GET", "/", {"If-None-Match: " + hash});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 304);
    // A 304 won by the tag leaves out the tag itself, the date and the headers that describe a
    // body. The 304 won by the date, tested further down, does send the Etag.
    EXPECT_FALSE(r->header("Etag"));
    EXPECT_FALSE(r->header("Last-Modified"));
    EXPECT_FALSE(r->header("Content-Type"));
    EXPECT_FALSE(r->header("Content-Length"));
    EXPECT_EQ(r->header("Vary"), "Accept-Encoding");
  }
  // The header value is compared with the hash as a whole. Quotes, the weak prefix, a list, a star
  // or a missing first character all make it differ, and the full page is sent.
  for (const std::string& tag :
       {"\"" + hash + "\"", "W/\"" + hash + "\"", hash + ", abc", std::string("*"), hash.substr(1)}) {
    SCOPED_TRACE(tag);
    const auto r = fetch(port(), "GET", "/", {"If-None-Match: " + tag});
    ASSERT_TRUE(r);
    expectFullIndex(*r);
  }
}

TEST_F(ServeHttp, IfModifiedSinceInTheFixedFormOnly) {
  struct Case {
    std::string since;
    int status;
  };
  // A date equal to the build time counts as not modified, and one second earlier gives the page
  // again. A text that the date parser refuses is treated as if the header were absent, so it
  // leads to a 200 and not to an error.
  const Case cases[] = {
      {kLastModified, 304},
      {"Wed, 14 Jul 2021 00:00:00 GMT", 304},
      {"Tue, 13 Jul 2021 15:19:28 GMT", 200},
      {"Tuesday, 13-Jul-21 15:19:29 GMT", 200},
      {"Tue Jul 13 15:19:29 2021", 200},
      {"yesterday", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    const auto r = fetch(port(), "GET", "/index.html", {"If-Modified-Since: " + c.since});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 304) {
      // The tag is sent here because the client asked by date and may not have it.
      EXPECT_EQ(r->header("Etag"), std::string(record("index.html").hash));
      EXPECT_FALSE(r->header("Last-Modified"));
      EXPECT_TRUE(r->body.empty());
    } else {
      expectFullIndex(*r);
    }
  }
}

// Every file of a build has the build's date: after a downgrade, or another build of the same
// commit, the date still matches the browser's copy while the tag does not.
TEST_F(ServeHttp, AnIfNoneMatchLeavesTheDateOutOfIt) {
  const std::string hash(record("index.html").hash);
  const std::string since = std::string("If-Modified-Since: ") + kLastModified;
  // The date alone would give a 304 in each of these rounds. As soon as If-None-Match is present
  // it decides by itself, so a tag that does not match brings the full page.
  for (const std::string& tag : {std::string("0123abcd"), "\"" + hash + "\"", std::string("*")}) {
    SCOPED_TRACE(tag);
    const auto r = fetch(port(), "GET", "/", {"If-None-Match: " + tag, since});
    ASSERT_TRUE(r);
    expectFullIndex(*r);
  }
  // The other way round, a matching tag is enough even though the date cannot be read.
  const auto same = fetch(port(), "GET", "/", {"If-None-Match: " + hash, "If-Modified-Since: yesterday"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
}

TEST_F(ServeHttp, ThePageIsRevalidatedAndHashedAssetsAreKept) {
  // The source map has a hash in its name, but the name goes on with ".chunk.css.map" and fails
  // the rule for hashed names, so it is revalidated like the page.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "no-cache"},
      {"/index.html", "no-cache"},
      {"/robots.txt", "no-cache"},
      {"/static/css/main.1a2b3c4d.chunk.css.map", "no-cache"},
      {"/static/js/main.5e6f7a8b.chunk.js", "max-age=31536000, immutable"},
      {"/static/media/icons.0f1e2d3c.woff2", "max-age=31536000, immutable"},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    const auto r = fetch(port(), "GET", target, {"Accept-Encoding: gzip"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The long lifetime, 31536000 seconds, is 365 days.
    EXPECT_EQ(r->header("Cache-Control"), want);
    // A 304 renews what the browser stored, the directive included.
    const auto again = fetch(port(), "GET", target,
                             {"Accept-Encoding: gzip", "If-None-Match: " + r->header("Etag").value_or("")});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_EQ(again->header("Cache-Control"), want);
  }
  // The name looks hashed, but no such file exists. If the 404 carried the long lifetime, a
  // browser could go on treating the file as missing for a year.
  const auto missing = fetch(port(), "GET", "/static/js/main.00000000.chunk.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->header("Cache-Control"));
}

TEST_F(ServeHttp, GzipWhenTheAcceptEncodingLinesTakeIt) {
  const std::string path = "static/js/main.5e6f7a8b.chunk.js";
  const staticFilesFile& f = record(path);
  struct Case {
    // One entry per header line, so that a case can send Accept-Encoding twice; the lines then
    // count together, as in the case with br on one line and gzip on the next.
    std::vector<std::string> headers;
    bool gzip;
  };
  // An entry that names gzip or x-gzip outweighs the star, wherever it stands: "gzip;q=0, *"
  // refuses gzip although "*" alone takes it. A quality of 0 is a refusal, while 0.001 is still an
  // acceptance. Names and the q parameter are read without regard to case.
  const Case cases[] = {
      {{"Accept-Encoding: gzip"}, true},
      {{"Accept-Encoding: gzip, deflate, br"}, true},
      {{"Accept-Encoding: x-gzip"}, true},
      {{"Accept-Encoding: GZIP"}, true},
      {{"Accept-Encoding: gzip;q=0.001"}, true},
      {{"Accept-Encoding: br;q=1.0, gzip; Q=0.5"}, true},
      {{"Accept-Encoding: *"}, true},
      {{"Accept-Encoding: br", "Accept-Encoding: gzip"}, true},
      {{"Accept-Encoding: gzip;q=0"}, false},
      {{"Accept-Encoding: gzip;q=0.000"}, false},
      {{"Accept-Encoding: *;q=0"}, false},
      {{"Accept-Encoding: gzip;q=0, *"}, false},
      {{"Accept-Encoding: *, x-gzip;q=0"}, false},
      {{"Accept-Encoding: gzip;q=2"}, false},  // no quality value: as if not listed
      {{"Accept-Encoding: gzipped"}, false},
      {{"Accept-Encoding: identity"}, false},
      {{"Accept-Encoding: deflate, br"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // back() on an empty vector would be undefined, hence the separate text for the case without
    // headers.
    SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers.back());
    const auto r = fetch(port(), "GET", "/" + path, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/javascript");
    EXPECT_EQ(r->header("Vary"), "Accept-Encoding");
    if (c.gzip) {
      EXPECT_EQ(r->header("Content-Encoding"), "gzip");
      // data holds the stored gzip bytes and size the length of the original file, so the two
      // lengths differ for this record. The "-gzip" suffix keeps the tags of the two forms apart.
      EXPECT_EQ(r->header("Content-Length"), std::to_string(f.data.size()));
      EXPECT_EQ(r->header("Etag"), std::string(f.hash) + "-gzip");
      EXPECT_EQ(r->body, f.data);
    } else {
      EXPECT_FALSE(r->header("Content-Encoding"));
      EXPECT_EQ(r->header("Content-Length"), std::to_string(f.size));
      EXPECT_EQ(r->header("Etag"), std::string(f.hash));
      // The same record serves this branch: the client gets the original bytes although data is
      // compressed.
      EXPECT_EQ(r->body, fixture(path));
    }
  }
}

// The two forms are two replies: a tag stands for the bytes of its own form only.
TEST_F(ServeHttp, EachFormMatchesItsOwnTagOnly) {
  const std::string hash(record("index.html").hash);
  // A client that stored one form and now asks for the other must get a new body. A 304 would let
  // it go on using bytes in an encoding it did not ask for.
  const struct {
    const char* acceptEncoding;
    std::string tag;
    int status;
  } cases[] = {
      {"gzip", hash + "-gzip", 304},
      {"gzip", hash, 200},
      {"identity", hash, 304},
      {"identity", hash + "-gzip", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.acceptEncoding) + " " + c.tag);
    const auto r = fetch(port(), "GET", "/",
                         {std::string("Accept-Encoding: ") + c.acceptEncoding, "If-None-Match: " + c.tag});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Vary"), "Accept-Encoding");
  }
}

TEST_F(ServeHttp, UncompressedRecordsGoOutRawWhateverTheClientAccepts) {
  for (const char* enc : {"gzip", "identity"}) {
    SCOPED_TRACE(enc);
    const auto r = fetch(port(), "GET", "/robots.txt", {std::string("Accept-Encoding: ") + enc});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Records stored uncompressed have a size of 0 in the table, so this length has to come from
    // the stored data.
    EXPECT_EQ(r->header("Content-Length"), "67");
    EXPECT_FALSE(r->header("Content-Encoding"));
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("Etag"), std::string(record("robots.txt").hash));
    EXPECT_FALSE(r->header("Vary"));  // one form for everybody
    EXPECT_EQ(r->body, fixture("robots.txt"));
  }
  // An empty file is a normal 200 with an explicit length of 0, not a missing file.
  const auto empty = fetch(port(), "GET", "/empty.txt", {"Accept-Encoding: gzip"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->header("Content-Length"), "0");
  EXPECT_TRUE(empty->body.empty());
}

TEST_F(ServeHttp, SourceMapsCarryAnEmptyContentType) {
  const auto r = fetch(port(), "GET", "/static/css/main.1a2b3c4d.chunk.css.map");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The raw head is searched as well, to show that the header line is really sent with nothing
  // after the colon and the space.
  EXPECT_NE(r->head.find("\r\nContent-Type: \r\n"), std::string::npos) << r->head;
  EXPECT_EQ(r->header("Content-Type"), "");
}

TEST_F(ServeHttp, HeadIsAnsweredLikeGetWithoutTheBody) {
  const auto get = fetch(port(), "GET", "/index.html", {"Accept-Encoding: gzip"});
  ASSERT_TRUE(get);
  // The requests below share this one connection, which is what makes stray bytes after a head
  // show up.
  HttpConn c(port());
  // HEAD: the GET reply's headers, Content-Length included, and no body: the next reply on the same
  // connection must start right after the head.
  ASSERT_TRUE(c.send(testing::requestText("HEAD", "/index.html", {"Accept-Encoding: gzip"})));
  // The argument tells the reader that no body follows. The Content-Length in the head would
  // otherwise make it wait for bytes that do not come.
  const auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), get->header("Content-Length"));
  EXPECT_EQ(head->header("Content-Encoding"), "gzip");
  EXPECT_EQ(head->header("Etag"), get->header("Etag"));
  ASSERT_TRUE(c.send(testing::requestText("HEAD", "/static/js/main.5e6f7a8b.chunk.js")));
  const auto head2 = c.read(true);
  ASSERT_TRUE(head2);
  // Without Accept-Encoding the length announced is that of the uncompressed form, the same as a
  // GET would get.
  EXPECT_EQ(head2->header("Content-Length"), std::to_string(record("static/js/main.5e6f7a8b.chunk.js").size));
  // If the server had sent a body after either HEAD, its bytes would be read as the start of this
  // reply.
  ASSERT_TRUE(c.send(testing::requestText("GET", "/robots.txt")));
  const auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, fixture("robots.txt"));
}

}  // namespace
}  // namespace tervano::files
