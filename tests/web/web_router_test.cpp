// Path handling in front of the routes, without sockets.
#include "web/server/web_router.h"

#include <gtest/gtest.h>

namespace tervano::web {
namespace {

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
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(ParseTarget, SplitsPathAndQueryAndDecodesThePath) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/", "/", ""},
      {"/a%20b?x=%20&y", "/a b", "x=%20&y"},
      {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},
      {"/%2e%2e/x", "/../x", ""},
      {"//a//b/", "//a//b/", ""},
      {"http://localhost:8787/a/b?q", "/a/b", "q"},
      {"http://localhost", "", ""},
      {"http://localhost?q=1", "", "q=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto t = parseTarget(c.target);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->rawQuery, c.query);
  }
  for (const char* bad : {"", "*", "abc", "/%zz", "/%2", "/a%", "localhost:80", "1http://x/"})
    EXPECT_FALSE(parseTarget(bad)) << bad;
}

TEST(EscapePath, EscapesWhatAPathCannotCarry) {
  EXPECT_EQ(escapePath("/a/b-c_d.e~f"), "/a/b-c_d.e~f");
  EXPECT_EQ(escapePath("/a b?c#d%"), "/a%20b%3Fc%23d%25");
  EXPECT_EQ(escapePath("/$&+,:;=@"), "/$&+,:;=@");
  EXPECT_EQ(escapePath("/\xc3\xa4"), "/%C3%A4");
}

}  // namespace
}  // namespace tervano::web
