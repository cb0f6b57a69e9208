// Path handling in front of the routes, without sockets.
#include "web/server/web_router.h"

#include <gtest/gtest.h>

#include "web/server/loopback.h"

namespace tervano::web {
namespace {

// Plain strings go through the functions that take a request target apart and judge the host or
// origin it names, and the results are compared with fixed texts. parseTarget splits and decodes
// but leaves dot segments and double slashes alone, cleanPath resolves those, and escapePath turns
// a decoded path back into URL text. The two loopback checks share one idea of a local host, first
// for a bare authority and then for a whole origin.
TEST(CleanPath, MatchesTheLexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"/abc", "/abc"},
      {"/abc/", "/abc/"},
      {"//a//b/", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/static/../index.html", "/index.html"},
      {"/..", "/"},
      {"/../", "/"},
      {"/../../x", "/x"},
      {"/a/../../b/c/..", "/b"},
      {"/...", "/..."},
      {"/..a/b..", "/..a/b.."},
      {"/a/.b/", "/a/.b/"},
      {"./", "/"},
      {"/live", "/live"},
  };
  // In "/a/../../b/c/.." the first ".." drops a, the second stops at the root and the last drops
  // c, which leaves "/b". A final slash survives cleaning, but "/a/." ends without one.
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(ParseTarget, SplitsPathAndQueryAndDecodesThePath) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
    // No value means the target named no authority; an empty string means it had a scheme but no
    // "//" part, as in "x:/a".
    std::optional<std::string> authority;
  };
  // Only the first "?" splits, and the query stays encoded. "/%2e%2e/x" decodes to "/../x", so dot
  // segments must be resolved after decoding, or escaped ones would slip through.
  const Case cases[] = {
      {"/", "/", "", std::nullopt},
      {"/a%20b?x=%20&y", "/a b", "x=%20&y", std::nullopt},
      {"/a?", "/a", "", std::nullopt},
      {"/a?b?c", "/a", "b?c", std::nullopt},
      {"/%2e%2e/x", "/../x", "", std::nullopt},
      {"//a//b/", "//a//b/", "", std::nullopt},
      {"http://localhost:8787/a/b?q", "/a/b", "q", "localhost:8787"},
      {"http://localhost", "", "", "localhost"},
      {"http://localhost?q=1", "", "q=1", "localhost"},
      {"http://rebound.example/devices", "/devices", "", "rebound.example"},
      {"x:/a", "/a", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto t = parseTarget(c.target);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->rawQuery, c.query);
    EXPECT_EQ(t->authority, c.authority);
  }
  // "localhost:80" fails because it reads as a scheme followed by something that is not a path;
  // "/%2" and "/a%" end in the middle of an escape.
  for (const char* bad : {"", "*", "abc", "/%zz", "/%2", "/a%", "localhost:80", "1http://x/"})
    EXPECT_FALSE(parseTarget(bad)) << bad;
}

TEST(EscapePath, EscapesWhatAPathCannotCarry) {
  EXPECT_EQ(escapePath("/a/b-c_d.e~f"), "/a/b-c_d.e~f");
  // A bare "?" or "#" would end the path early, and a bare "%" would be taken for the start of an
  // escape.
  EXPECT_EQ(escapePath("/a b?c#d%"), "/a%20b%3Fc%23d%25");
  EXPECT_EQ(escapePath("/$&+,:;=@"), "/$&+,:;=@");
  // Escaping works byte by byte, so one two-byte UTF-8 letter gives two escapes, in upper-case
  // hex.
  EXPECT_EQ(escapePath("/\xc3\xa4"), "/%C3%A4");
}

TEST(IsLoopbackAuthority, OnlyNamesOfThisComputer) {
  for (const char* local :
       {"localhost", "localhost:8787", "LocalHost:8787", "localhost:65535", "127.0.0.1", "127.0.0.1:8787",
        "127.255.255.254:1", "[::1]", "[::1]:8787", "[0:0:0:0:0:0:0:1]:80"})
    EXPECT_TRUE(isLoopbackAuthority(local)) << local;
  // Names a web site can point at 127.0.0.1, other addresses, and texts that only look local.
  for (const char* foreign : {"",
                              ":8787",
                              "rebound.example",
                              "rebound.example:8787",
                              "localhost.rebound.example",
                              "rebound.localhost:8787",
                              "localhost.",
                              "127.0.0.1.nip.io",
                              "128.0.0.1",
                              "10.0.0.1:8787",
                              "0.0.0.0",
                              "127.1",
                              "127.0.0.01",
                              "2130706433",
                              "[::2]:8787",
                              "::1",
                              "[::1",
                              "[::1]8787",
                              "localhost:80a",
                              "localhost:",
                              "localhost:0",
                              "localhost:65536",
                              "[::1]:0",
                              "localhost:8787:1",
                              "user@localhost",
                              "localhost/x",
                              " localhost",
                              "localhost "})
    EXPECT_FALSE(isLoopbackAuthority(foreign)) << foreign;
}

TEST(IsLoopbackOrigin, TheSerializedOriginOfALocalPage) {
  for (const char* local : {"http://localhost:5173", "http://127.0.0.1:8787", "https://localhost",
                            "http://[::1]:3000", "HTTP://LOCALHOST:8787"})
    EXPECT_TRUE(isLoopbackOrigin(local)) << local;
  // An origin is scheme, host and optional port and nothing more, so even a final slash fails.
  for (const char* foreign : {"", "null", "http://", "localhost:8787", "http://rebound.example",
                              "http://localhost.rebound.example:8787", "http://localhost:8787/",
                              "ws://localhost:8787", "file://", "http://user@localhost", "http:/localhost"})
    EXPECT_FALSE(isLoopbackOrigin(foreign)) << foreign;
}

}  // namespace
}  // namespace tervano::web
