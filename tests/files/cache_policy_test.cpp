// Which embedded files a browser may keep for good: the names the web build gives them decide.
#include "web/files/cache_policy.h"

#include <gtest/gtest.h>

namespace tervano::files {
namespace {

TEST(CachePolicy, OnlyNamesThatCarryTheirOwnContentHashAreKept) {
  for (const char* hashed : {"static/js/main.AHN04NZu.js", "static/js/vendor.DZi5cTBZ.js",
                             "static/css/vendor.BOltB2Hq.css", "static/css/main.1a2b3c4d.chunk.css",
                             "static/js/2.8ebe2b82.chunk.js", "static/js/runtime-main.60167c10.js",
                             "static/media/icons.0f1e2d3c.woff2", "static/js/a.b_c-D123.js"}) {
    EXPECT_TRUE(isContentHashed(hashed)) << hashed;
    EXPECT_EQ(cacheControl(hashed), "max-age=31536000, immutable") << hashed;
  }
  for (const char* kept :
       {"index.html", "", "manifest.json", "asset-manifest.json", "favicon.ico", "logo192.png", "robots.txt",
        // named after the file they belong to
        "static/js/main.AHN04NZu.js.map", "static/css/main.1a2b3c4d.chunk.css.map",
        "static/js/vendor.DZi5cTBZ.js.LICENSE.txt",
        // not under static/, no extension after the hash, a hash of another length or alphabet
        "js/main.AHN04NZu.js", "main.AHN04NZu.js", "static/js/main.AHN04NZu", "static/js/main.AHN04NZ.js",
        "static/js/main.AHN04NZuX.js", "static/js/main.AHN0+NZu.js", "static/js/.AHN04NZu.js",
        "static/index.html", "static/js/some-library.esm.js"}) {
    EXPECT_FALSE(isContentHashed(kept)) << kept;
    EXPECT_EQ(cacheControl(kept), "no-cache") << kept;
  }
}

}  // namespace
}  // namespace tervano::files
