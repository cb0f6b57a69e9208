/*
 * Checks how command-line arguments fill a Settings object and how server and metrics addresses
 * are accepted or refused. Most tests walk a table: a row's arguments go through parse() into a
 * fresh Settings, and nullopt means the arguments were accepted. The fields are then compared with
 * the row, so an option that wrongly swallows its neighbour shows up in another field. The address
 * checks need no Settings; they return an Error that is empty for a good address and otherwise
 * carries the full message.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tervano::app {
namespace {

// Taking a vector lets the tests write arguments as a braced list. The views own no characters, so
// the strings behind them must outlive the call.
std::optional<ParseFailure> parse(std::vector<std::string_view> args, Settings& s) {
  return parseOptions(args, s);
}

TEST(ParseOptions, Values) {
  const struct {
    std::vector<std::string_view> args;
    // A bare -v or --verbose adds one, while =N replaces the count: "-vv=9" followed by "-v" goes
    // 1, 9, 10. The prefix picks the base, so 0x1F is 31, and 0O17 and 017 are both 15.
    std::int64_t verbosity;
    // The last mention wins, so --mqtt followed by --mqtt=False ends as false. Nothing after a
    // lone "--" is read as an option.
    bool mqtt;
    // Without "=", --broker takes the next argument even if it looks like an option, which is why
    // "--broker", "--mqtt" leaves mqtt false. With "=", the value is what follows the first "=",
    // possibly nothing: "--broker=" gives an empty broker and does not take the "x" after it.
    std::string broker;
  } cases[] = {
      {{}, 0, false, "tcp://localhost:1883"},
      {{"-v"}, 1, false, "tcp://localhost:1883"},
      {{"-vvv", "--verbose"}, 4, false, "tcp://localhost:1883"},
      {{"--verbose=0x1F"}, 31, false, "tcp://localhost:1883"},
      {{"-v=0O17"}, 15, false, "tcp://localhost:1883"},
      {{"-v=017"}, 15, false, "tcp://localhost:1883"},
      {{"-v=0B101"}, 5, false, "tcp://localhost:1883"},
      {{"-v=-0x10"}, -16, false, "tcp://localhost:1883"},
      {{"-v=+7"}, 7, false, "tcp://localhost:1883"},
      {{"-v=0"}, 0, false, "tcp://localhost:1883"},
      {{"-vv=9", "-v"}, 10, false, "tcp://localhost:1883"},  // the last letter of a group may take =N
      {{"--verbose=-9223372036854775808"}, INT64_MIN, false, "tcp://localhost:1883"},
      {{"--verbose=9223372036854775807"}, INT64_MAX, false, "tcp://localhost:1883"},
      {{"--mqtt", "--broker", "tcp://h:1"}, 0, true, "tcp://h:1"},
      {{"--mqtt=T", "--broker=", "x"}, 0, true, ""},
      {{"--mqtt", "--mqtt=False"}, 0, false, "tcp://localhost:1883"},
      {{"--broker", "--mqtt"}, 0, false, "--mqtt"},
      {{"--broker=a=b"}, 0, false, "a=b"},
      {{"--", "-v", "--mqtt"}, 0, false, "tcp://localhost:1883"},
  };
  for (const auto& c : cases) {
    Settings s;
    EXPECT_EQ(parse(c.args, s), std::nullopt) << c.args.size();
    // The first row has no arguments, so args[0] may be read only after the empty check.
    EXPECT_EQ(s.verbosity, c.verbosity) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(s.mqtt, c.mqtt) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(s.broker, c.broker) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(ParseOptions, EveryOtherSetting) {
  Settings s;
  // ASSERT, because the field checks below say little once parsing has been refused.
  ASSERT_EQ(parse({"--version", "--siteplex", "host:443", "--dev", "--no-browser", "--simulate=2", "--record",
                   "rec"},
                  s),
            std::nullopt);
  EXPECT_TRUE(s.version);
  EXPECT_EQ(s.siteplex, "host:443");
  EXPECT_TRUE(s.dev);
  EXPECT_TRUE(s.noBrowser);
  // The value is kept as text, not converted to a number.
  EXPECT_EQ(s.simulate, "2");
  EXPECT_EQ(s.record, "rec");
}

// --mqtt-discovery stands alone for the usual prefix or takes its own after "="; it never takes the
// next argument.
TEST(ParseOptions, MqttDiscoveryAndBrokerCa) {
  const struct {
    std::vector<std::string_view> args;
    // In the row with "other", that word is left over as a plain argument, which is accepted.
    // --broker-ca does need a value, and in "--broker-ca=-v" the "-v" is that value, so verbosity
    // stays 0.
    std::string discovery, brokerCa;
    std::int64_t verbosity;
  } cases[] = {
      {{}, "", "", 0},
      {{"--mqtt-discovery"}, "homeassistant", "", 0},
      {{"--mqtt-discovery=home/auto"}, "home/auto", "", 0},
      {{"--mqtt-discovery", "-v"}, "homeassistant", "", 1},
      {{"--mqtt-discovery", "other"}, "homeassistant", "", 0},
      {{"--broker-ca", "/etc/ca.pem", "-v"}, "", "/etc/ca.pem", 1},
      {{"--broker-ca=-v"}, "", "-v", 0},
  };
  for (const auto& c : cases) {
    Settings s;
    EXPECT_EQ(parse(c.args, s), std::nullopt) << c.args.size();
    EXPECT_EQ(s.mqttDiscovery, c.discovery) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(s.brokerCa, c.brokerCa) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(s.verbosity, c.verbosity) << (c.args.empty() ? "" : c.args[0]);
  }
}

// --alarm may be given again and again, in order; each value is checked as it is read.
TEST(ParseOptions, RepeatableAlarmsAndTheirCommand) {
  const struct {
    std::vector<std::string_view> args;
    // Order and duplicates are both kept: "T>30" given first and last appears twice.
    std::vector<std::string> alarms;
    // Unlike --alarm, a repeated --on-alarm replaces the earlier command, so only "logger"
    // remains.
    std::string onAlarm;
    std::int64_t verbosity;
  } cases[] = {
      {{}, {}, "", 0},
      {{"--alarm", "T>30"}, {"T>30"}, "", 0},
      {{"--alarm=T>30", "-v", "--alarm", "4711/2<1,for=5s", "--alarm", "T>30"},
       {"T>30", "4711/2<1,for=5s", "T>30"},
       "",
       1},
      {{"--alarm", "-v>1"}, {"-v>1"}, "", 0},  // takes the next argument whatever it looks like
      {{"--on-alarm", "notify 'a b'", "--on-alarm=logger"}, {}, "logger", 0},
      {{"--", "--alarm", "x"}, {}, "", 0},
  };
  for (const auto& c : cases) {
    Settings s;
    EXPECT_EQ(parse(c.args, s), std::nullopt) << c.args.size();
    EXPECT_EQ(s.alarms, c.alarms) << c.args.size();
    EXPECT_EQ(s.onAlarm, c.onAlarm) << c.args.size();
    EXPECT_EQ(s.verbosity, c.verbosity) << c.args.size();
  }
  Settings s;
  // Parsing stops at the first refused value. "T>1" was already stored and stays, "T>x" is not
  // added, and "U>2" is never reached.
  const auto refused = parse({"--alarm", "T>1", "--alarm", "T>x", "--alarm", "U>2"}, s);
  ASSERT_NE(refused, std::nullopt);
  EXPECT_EQ(refused->message, R"(invalid argument "T>x" for "--alarm" flag: the limit "x" is no number)");
  EXPECT_EQ(s.alarms, std::vector<std::string>{"T>1"});
}

TEST(ParseOptions, BooleanWords) {
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    Settings s;
    const std::string arg = "--no-browser=" + std::string(on);
    EXPECT_EQ(parse({arg}, s), std::nullopt);
    EXPECT_TRUE(s.noBrowser) << on;
  }
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    Settings s;
    // Starting from true makes the check fail if the option is accepted but leaves the field
    // untouched.
    s.noBrowser = true;
    const std::string arg = "--no-browser=" + std::string(off);
    EXPECT_EQ(parse({arg}, s), std::nullopt);
    EXPECT_FALSE(s.noBrowser) << off;
  }
  // Mixed case such as "tRUE" is refused, and so is an empty value, although --broker= accepts
  // one.
  for (std::string_view bad : {"yes", "on", "tRUE", "2", ""}) {
    Settings s;
    const std::string arg = "--no-browser=" + std::string(bad);
    EXPECT_NE(parse({arg}, s), std::nullopt) << bad;
  }
}

TEST(ParseOptions, HiddenOptionsAreInTheTableButNotInTheUsage) {
  std::set<std::string_view> hidden;
  for (const Option& o : optionTable())
    if (o.hidden) hidden.insert(o.name);
  // The exact set is compared, so hiding another option or showing one of these means changing
  // this line.
  EXPECT_EQ(hidden, (std::set<std::string_view>{"dev", "simulate"}));
  const std::string text = usageText("p");
  // This searches for the bare name anywhere in the text, so a usage line with a word like
  // "device" would fail it for "dev".
  for (std::string_view name : hidden) EXPECT_EQ(text.find(name), std::string::npos) << name;
}

// The name is whatever follows the last slash, which is nothing for "dir/". A null argv[0] gives
// an empty name too.
TEST(ProgramName, FromArgvZero) {
  EXPECT_EQ(programNameFrom("/usr/bin/tervano"), "tervano");
  EXPECT_EQ(programNameFrom("tervano"), "tervano");
  EXPECT_EQ(programNameFrom("dir/"), "");
  EXPECT_EQ(programNameFrom(nullptr), "");
}

TEST(SiteplexAddress, HostAndPortOrARefusalThatNamesTheValue) {
  // Leading zeros in the port do not count against it, however many there are: the long row ending
  // in 080 is port 80. The range ends are tested from both sides, with 1 and 65535 accepted, 0 and
  // 65536 refused.
  const struct {
    std::string_view address;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"", nullptr},  // no server
      {"127.0.0.1:1", nullptr},
      {"siteplex.example.com:443", nullptr},
      {"my_host-1:65535", nullptr},
      {"[::1]:50051", nullptr},
      {"127.0.0.1:99999", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:0", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:65536", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:00000000000000000000080", nullptr},
      {"127.0.0.1:8o", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:-1", "the port must be a number from 1 to 65535"},
      {"localhost:", "no port (HOST:PORT)"},
      {"localhost", "no port (HOST:PORT)"},
      {":50051", "no host"},
      {"http://siteplex:443", "HOST:PORT expected, without scheme or path"},
      {"siteplex:443/events", "HOST:PORT expected, without scheme or path"},
      {"::1:50051", "an IPv6 address goes in brackets: [ADDRESS]:PORT"},
      {"[::1]", "no port (HOST:PORT)"},
      {"[::1]50051", "only :PORT may follow the IPv6 address"},
      {"[::1:50051", "the bracket around the IPv6 address is not closed"},
      {"[example.com]:1", "no IPv6 address in the brackets"},
      {"site plex:1", "the host is no host name or address"},
      {" localhost:1", "the host is no host name or address"},
  };
  for (const auto& c : cases) {
    const Error err = checkSiteplexAddress(c.address);
    if (!c.refusal) {
      // The streamed text is evaluated only when the expectation fails, so err->msg is not read
      // for an accepted address.
      EXPECT_FALSE(err) << c.address << ": " << err->msg;
      continue;
    }
    // ASSERT, because the next line reads through err.
    ASSERT_TRUE(err) << c.address;
    EXPECT_EQ(err->msg, "invalid --siteplex address \"" + std::string(c.address) + "\": " + c.refusal);
  }
}

// The metrics listener's address follows the same rules; its refusals name its own option.
TEST(MetricsAddress, HostAndPortOrARefusalThatNamesTheOption) {
  // An empty address is accepted here as well, and so are the wildcard addresses below.
  EXPECT_FALSE(checkMetricsAddress(""));
  EXPECT_FALSE(checkMetricsAddress("0.0.0.0:9101"));
  EXPECT_FALSE(checkMetricsAddress("[::]:9101"));
  const Error err = checkMetricsAddress("localhost");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->msg, "invalid --metrics address \"localhost\": no port (HOST:PORT)");
}

}  // namespace
}  // namespace tervano::app
