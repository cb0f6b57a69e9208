// The upgrade's Origin rule and the filter that keeps expected connection ends out of the log.
#include "web/wshandler/origin_check.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "web/wshandler/connection_end.h"

namespace tervano::wshandler {
namespace {

// Table tests for three functions: urlHost, which extracts the host part of a URL, checkOrigin,
// which compares that part with the Host header, and isExpectedEnd, which sorts connection ends
// into expected and unexpected. Each test walks its rows in order and names the current row in a
// scoped trace, so a failure shows its input. In a URL row exactly one of host and error is set,
// and the null pointer selects the branch. An empty host string is therefore still a success: the
// URL parsed but has no host.
struct HostCase {
  const char* url;
  const char* host;   // expected host part when the URL parses
  const char* error;  // expected failure text otherwise
};

TEST(UrlHost, Table) {
  const HostCase cases[] = {
      {"http://localhost:8787", "localhost:8787", nullptr},
      {"https://Example.COM", "Example.COM", nullptr},
      {"http://host:1/path?q=1#frag", "host:1", nullptr},
      {"http://[::1]:8787/", "[::1]:8787", nullptr},
      {"null", "", nullptr},
      {"file:///tmp/x", "", nullptr},
      {"localhost:8787", "", nullptr},
      // The host part is read as the Host header is, and refused in the same words.
      {"http://user:pw@host:1/path", nullptr, "the host is no host name or address"},
      {"http://%6cocalhost:1", nullptr, "the host is no host name or address"},
      {"http://host:", nullptr, "the port must be a number from 1 to 65535"},
      {"http://host:0", nullptr, "the port must be a number from 1 to 65535"},
      {"http://[::1", nullptr, "the bracket around the IPv6 address is not closed"},
      {"http://[::1]x", nullptr, "only :PORT may follow the IPv6 address"},
      {"http://host:80a", nullptr, "the port must be a number from 1 to 65535"},
      {"http://ho st", nullptr, "the host is no host name or address"},
      {"http://host%zz", nullptr, "the host is no host name or address"},
      {":foo", nullptr, "missing protocol scheme"},
      {"1http://x:1", nullptr, "first path segment in URL cannot contain colon"},
      {"http://a\x01", nullptr, "invalid control character in URL"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto got = urlHost(tc.url);
    if (tc.host) {
      // A fatal assertion is needed before the dereference below; it ends the whole test, so later
      // rows do not run after such a failure.
      ASSERT_TRUE(got.ok()) << got.error().msg;
      EXPECT_EQ(*got, tc.host);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().msg, tc.error);
    }
  }
}

// Letter case, the scheme and a path do not affect a match, but the port does: localhost:3000 is
// refused for localhost:8787. "null" parses to an empty host and so gets the mismatch text, while
// an unparsable Origin gets the parse text with urlHost's reason appended. Both texts quote the
// header values with escapes, so a tab in Host appears as \t.
TEST(CheckOrigin, Table) {
  struct Case {
    const char* origin;
    const char* host;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"http://localhost:8787", "localhost:8787", nullptr},
      {"http://LOCALHOST:8787", "localhost:8787", nullptr},
      {"https://localhost:8787/live", "LocalHost:8787", nullptr},
      {"http://localhost:3000", "localhost:8787",
       "request Origin \"http://localhost:3000\" is not authorized for Host \"localhost:8787\""},
      {"http://evil.example", "localhost:8787",
       "request Origin \"http://evil.example\" is not authorized for Host \"localhost:8787\""},
      {"null", "localhost:8787", "request Origin \"null\" is not authorized for Host \"localhost:8787\""},
      {"http://q", "h\tost", "request Origin \"http://q\" is not authorized for Host \"h\\tost\""},
      {"http://\"q\"", "localhost:8787",
       "failed to parse Origin header \"http://\\\"q\\\"\": the host is no host name or address"},
      {"http://[::1", "localhost:8787",
       "failed to parse Origin header \"http://[::1\": the bracket around the IPv6 address is not closed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.origin);
    auto err = checkOrigin(tc.origin, tc.host);
    if (!tc.refusal) {
      // The streamed message is evaluated only when the expectation fails, which is when err holds
      // a value to dereference.
      EXPECT_FALSE(err) << err->msg;
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->msg, tc.refusal);
    }
  }
}

TEST(IsExpectedEnd, Table) {
  namespace websocket = boost::beast::websocket;
  const struct {
    boost::system::error_code ec;
    // Close code received from the peer, with 0 in the rows that have none.
    std::uint16_t peerCode;
    bool expected;
  } cases[] = {
      {{}, 0, true},
      {boost::asio::error::operation_aborted, 0, true},
      {websocket::error::closed, 1000, true},
      {websocket::error::closed, 1001, true},
      {websocket::error::closed, 1002, false},
      {websocket::error::closed, 0, false},
      {boost::beast::error::timeout, 0, false},
      {boost::asio::error::broken_pipe, 1000, false},
      {boost::asio::error::connection_reset, 0, false},
  };
  // The code counts only together with error::closed: 1000 and 1001 are expected there, 1002 and 0
  // are not, and broken_pipe stays unexpected even with 1000.
  for (const auto& tc : cases) {
    // Four rows share the same error, so the peer code is added to tell their traces apart.
    SCOPED_TRACE(tc.ec.message() + " / " + std::to_string(tc.peerCode));
    EXPECT_EQ(isExpectedEnd(tc.ec, tc.peerCode), tc.expected);
  }
}

}  // namespace
}  // namespace tervano::wshandler
