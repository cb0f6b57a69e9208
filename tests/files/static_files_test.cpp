// The generated table against the fixture web build it was made from.
#include "web/files/static_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "support/http_loopback.h"

namespace tervano::files {
namespace {

std::string sha256Hex(const std::string& data) {
  // The buffer fits the longest digest the library has; len receives the actual 32 bytes, which
  // become 64 hex digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  // Two digits and the terminating zero.
  char hex[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

struct Expected {
  const char* path;
  const char* mime;
  // Whether the table stores the file compressed.
  bool gzip;
};

constexpr Expected kFiles[] = {
    {"empty.txt", "text/plain; charset=utf-8", false},
    {"index.html", "text/html; charset=utf-8", true},
    {"logo.svg", "image/svg+xml", true},
    {"manifest.json", "application/json", true},
    {"robots.txt", "text/plain; charset=utf-8", false},
    {"static/css/main.1a2b3c4d.chunk.css", "text/css; charset=utf-8", true},
    {"static/css/main.1a2b3c4d.chunk.css.map", "", true},
    {"static/js/main.5e6f7a8b.chunk.js", "application/javascript", true},
    {"static/media/icons.0f1e2d3c.woff2", "font/woff2", false},
};

TEST(StaticFilesTable, HoldsEveryFileOfTheWebBuildAndNothingElse) {
  // Equal counts and a hit for each expected path together rule out extra entries. This needs the
  // paths in kFiles to be distinct.
  ASSERT_EQ(staticFiles.size(), std::size(kFiles));
  for (const auto& e : kFiles) EXPECT_TRUE(staticFiles.count(e.path)) << e.path;
}

TEST(StaticFilesTable, RecordsDescribeTheFiles) {
  const auto buildTime = std::chrono::sys_seconds(std::chrono::seconds(1626189569));
  // The length is given because the text contains zero bytes; without it the string would end at
  // the first one, after three characters.
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
  for (const auto& e : kFiles) {
    SCOPED_TRACE(e.path);
    const auto it = staticFiles.find(e.path);
    ASSERT_NE(it, staticFiles.end());
    const staticFilesFile& f = it->second;
    const std::string content = testing::readFileBytes(std::string(TERVANO_TEST_WEBROOT) + "/" + e.path);
    EXPECT_EQ(f.mime, e.mime);
    // The hash is taken over the original content, for compressed records too.
    EXPECT_EQ(f.hash, sha256Hex(content));
    ASSERT_TRUE(f.mtime.has_value());
    EXPECT_EQ(*f.mtime, buildTime);
    if (e.gzip) {
      // For a compressed record size is the length after unpacking, which data alone does not
      // tell.
      EXPECT_EQ(f.size, static_cast<std::int64_t>(content.size()));
      EXPECT_LT(f.data.size(), content.size());
      EXPECT_EQ(f.data.substr(0, 10), header);
      EXPECT_EQ(testing::gunzip(f.data), content);
    } else {
      // A size of 0 marks data that is stored as it is; its length is data.size().
      EXPECT_EQ(f.size, 0);
      EXPECT_EQ(f.data, content);
    }
  }
}

}  // namespace
}  // namespace tervano::files
