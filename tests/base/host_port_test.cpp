#include "base/host_port.h"

#include <gtest/gtest.h>

namespace tervano {
namespace {

constexpr auto kOptional = PortRule::Optional;
constexpr auto kRequired = PortRule::Required;

TEST(HostPort, Accepted) {
  const struct {
    std::string_view text;
    PortRule rule;
    HostPort want;
  } cases[] = {
      {"localhost", kOptional, {"localhost", 0, false}},
      {"localhost:8787", kOptional, {"localhost", 8787, false}},
      {"LocalHost:8787", kRequired, {"LocalHost", 8787, false}},
      {"127.0.0.1:1", kRequired, {"127.0.0.1", 1, false}},
      {"siteplex.example.org:65535", kRequired, {"siteplex.example.org", 65535, false}},
      {"under_score-and-dash.lan:443", kRequired, {"under_score-and-dash.lan", 443, false}},
      {"localhost:08787", kOptional, {"localhost", 8787, false}},
      {"[::1]", kOptional, {"::1", 0, true}},
      {"[::1]:8787", kRequired, {"::1", 8787, true}},
      {"[2001:db8::7]:50051", kRequired, {"2001:db8::7", 50051, true}},
      {"[::ffff:127.0.0.1]:80", kRequired, {"::ffff:127.0.0.1", 80, true}},
      {std::string_view("a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z"),
       kOptional,
       {"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z", 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseHostPort(c.text, c.rule);
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(HostPort, RefusedWithOneWordingPerMistake) {
  const std::string longest(253, 'a'), tooLong(254, 'a');
  ASSERT_TRUE(parseHostPort(longest, kOptional));
  const struct {
    std::string_view text;
    PortRule rule;
    std::string_view why;
  } cases[] = {
      {"", kOptional, "no host"},
      {":8787", kOptional, "no host"},
      {"localhost", kRequired, "no port (HOST:PORT)"},
      {"[::1]", kRequired, "no port (HOST:PORT)"},
      {"localhost:", kOptional, "the port must be a number from 1 to 65535"},
      {"localhost:", kRequired, "no port (HOST:PORT)"},
      {"localhost:0", kOptional, "the port must be a number from 1 to 65535"},
      {"localhost:65536", kRequired, "the port must be a number from 1 to 65535"},
      {"localhost:99999999999999999999", kRequired, "the port must be a number from 1 to 65535"},
      {"localhost:+80", kRequired, "the port must be a number from 1 to 65535"},
      {"localhost:8o", kRequired, "the port must be a number from 1 to 65535"},
      {"localhost: 80", kRequired, "the port must be a number from 1 to 65535"},
      {"::1", kOptional, "an IPv6 address goes in brackets: [ADDRESS]:PORT"},
      {"::1:8787", kRequired, "an IPv6 address goes in brackets: [ADDRESS]:PORT"},
      {"[::1:8787", kRequired, "the bracket around the IPv6 address is not closed"},
      {"[]:8787", kRequired, "no IPv6 address in the brackets"},
      {"[localhost]:8787", kRequired, "no IPv6 address in the brackets"},
      {"[127.0.0.1]", kOptional, "no IPv6 address in the brackets"},
      {"[fe80::1%25eth0]:80", kRequired, "no IPv6 address in the brackets"},
      {"[::1]8787", kRequired, "only :PORT may follow the IPv6 address"},
      {"[::1]:8787/ws", kRequired, "the port must be a number from 1 to 65535"},
      {"user@localhost:8787", kRequired, "the host is no host name or address"},
      {"user:password@localhost:8787", kRequired, "the host is no host name or address"},
      {"2001:db8::7", kOptional, "an IPv6 address goes in brackets: [ADDRESS]:PORT"},
      {"http://localhost", kOptional, "the port must be a number from 1 to 65535"},
      {"local host", kOptional, "the host is no host name or address"},
      {"localhost/ws", kOptional, "the host is no host name or address"},
      {"local%68ost", kOptional, "the host is no host name or address"},
      {"caf\xc3\xa9.example", kOptional, "the host is no host name or address"},
      {std::string_view("a\0b", 3), kOptional, "the host is no host name or address"},
      {tooLong, kOptional, "the host is no host name or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const auto got = parseHostPort(c.text, c.rule);
    ASSERT_FALSE(got) << got->String();
    EXPECT_EQ(got.error().msg, c.why);
  }
}

TEST(HostPort, TextFormPutsTheBracketsBack) {
  const struct {
    HostPort hp;
    std::string_view text;
  } cases[] = {
      {{"localhost", 0, false}, "localhost"},
      {{"localhost", 8787, false}, "localhost:8787"},
      {{"::1", 0, true}, "[::1]"},
      {{"::1", 8787, true}, "[::1]:8787"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hp.String(), c.text);
    const auto back = parseHostPort(c.text, kOptional);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.hp);
  }
}

}  // namespace
}  // namespace tervano
