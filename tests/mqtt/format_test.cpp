// What subscribers see, without a broker: broker option, topics, value payloads.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/userinfo.h"
#include "base/utf8.h"
#include "exports/mqtt/broker.h"
#include "exports/mqtt/messages.h"
#include "json/json_reader.h"
#include "support/device_records.h"
#include "support/time_zone.h"

namespace tervano::mqtt {
namespace {

using std::chrono::system_clock;
using testing::ScopedTimeZone;

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const auto d = utf8::decode(s);
    if (d.cp == utf8::kInvalid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

TEST(PrepareBroker, Table) {
  struct Case {
    const char* option;
    const char* uri;  // nullptr: the error below
    const char* error;
  };
  const Case cases[] = {
      {":1883", "tcp://127.0.0.1:1883", nullptr},
      {"localhost:1883", "tcp://localhost:1883", nullptr},
      {"tcp://localhost:1883", "tcp://localhost:1883", nullptr},
      {"TCP://Broker.example:1883", "tcp://Broker.example:1883", nullptr},
      {"mqtt://host:1884", "tcp://host:1884", nullptr},
      {"tcp://host", "tcp://host:1883", nullptr},
      {"tcp://user:secret@host:1883/ignored?x=1", "tcp://host:1883", nullptr},
      {"tcp://[::1]:1883", "tcp://[::1]:1883", nullptr},
      {"ssl://host:8883", "ssl://host:8883", nullptr},
      {"tls://host:8884", "ssl://host:8884", nullptr},
      {"tcps://host", "ssl://host:8883", nullptr},
      {"mqtts://host:8883", "ssl://host:8883", nullptr},
      {"mqtt+ssl://host:8883", "ssl://host:8883", nullptr},
      {"ws://host:9001/mqtt", "ws://host:9001/mqtt", nullptr},
      {"wss://host/mqtt?a=b", "wss://host/mqtt?a=b", nullptr},
      // The user part runs to the last "@": what a password holds never moves the address.
      {"mqtt://ann:secretpw#x@127.0.0.1", "tcp://127.0.0.1:1883", nullptr},
      {"mqtt://ann:4711/x@host", "tcp://host:1883", nullptr},
      {"ws://ann:p/w?x#y@host:9001/mqtt", "ws://host:9001/mqtt", nullptr},
      {"ann:a://b@host", "tcp://host:1883", nullptr},
      // Each refusal keeps the library's words, then names the value and what is wrong with it.
      {"http://host:1883", nullptr,
       "unknown protocol: broker \"http://host:1883\": scheme \"http\" is none of tcp, mqtt, ssl, tls, tcps, "
       "mqtts, mqtt+ssl, ws, wss"},
      {"host:1883/x://y", nullptr,
       "no servers defined to connect to: broker \"host:1883/x://y\": no \"//\" after the scheme \"host\""},
      {"tcp://host:abc", nullptr,
       "no servers defined to connect to: broker \"tcp://host:abc\": the port must be a number from 1 to "
       "65535"},
      {"tcp://host:99999", nullptr,
       "no servers defined to connect to: broker \"tcp://host:99999\": the port must be a number from 1 to "
       "65535"},
      {"tcp://host:0", nullptr,
       "no servers defined to connect to: broker \"tcp://host:0\": the port must be a number from 1 to "
       "65535"},
      {"tcp://ho st:1883", nullptr,
       "no servers defined to connect to: broker \"tcp://ho st:1883\": the host is no host name or address"},
      {"tcp://host\n:1883", nullptr,
       "no servers defined to connect to: broker \"tcp://host\\n:1883\": it holds a control character"},
      {"tcp://host:1883/%zz", nullptr,
       "no servers defined to connect to: broker \"tcp://host:1883/%zz\": a \"%\" in the path is not "
       "followed "
       "by two hex digits"},
      {"://host:1883", nullptr,
       "no servers defined to connect to: broker \"://host:1883\": no scheme before \"://\""},
      {"1tcp://host:1883", nullptr,
       "no servers defined to connect to: broker \"1tcp://host:1883\": scheme \"1tcp\" is not a URI scheme"},
      {"tcp://[::1:1883", nullptr,
       "no servers defined to connect to: broker \"tcp://[::1:1883\": the bracket around the IPv6 address is "
       "not closed"},
      {"", nullptr, "no servers defined to connect to: broker \"\": no host"},
      {"tcp://:1883", nullptr, "no servers defined to connect to: broker \"tcp://:1883\": no host"},
      {"unix:///run/mosquitto.sock", nullptr,
       "unix socket brokers are not supported: unix:///run/mosquitto.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const auto r = PrepareBroker(c.option);
    if (c.uri != nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().msg;
      EXPECT_EQ(*r, c.uri);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().msg, c.error);
    }
  }
}

// Credentials come out of the URI apart from the address, percent-escapes decoded; wherever the
// option is shown, its password is masked, also in the refusals.
TEST(ParseBroker, CredentialsAndMasking) {
  struct Case {
    std::string option;
    std::optional<std::string> user, password;
    std::string shown;  // for a refused option: a part of its error
    bool refused = false;
  };
  const Case cases[] = {
      {"tcp://ann:s3cret@host:1883", "ann", "s3cret", "tcp://ann:***@host:1883"},
      {"ann:s3cret@host", "ann", "s3cret", "ann:***@host"},
      {"mqtts://ann@host", "ann", std::nullopt, "mqtts://ann@host"},
      {"tcp://ann:@host", "ann", "", "tcp://ann:***@host"},
      {"tcp://:s3cret@host", std::nullopt, "s3cret", "tcp://:***@host"},
      {"tcp://a%40b:p%3As%2Fw%25@host", "a@b", "p:s/w%", "tcp://a%40b:***@host"},
      {"tcp://ann:p@ss@host:1", "ann", "p@ss", "tcp://ann:***@host:1"},
      {"tcp://host", std::nullopt, std::nullopt, "tcp://host"},
      // Unencoded "#", "/", "?", "@" and even "://" stay in the password.
      {"mqtt://ann:s3cret#x@127.0.0.1", "ann", "s3cret#x", "mqtt://ann:***@127.0.0.1"},
      {"mqtt://ann:4711/x@host", "ann", "4711/x", "mqtt://ann:***@host"},
      {"tcp://ann:a@b/c?d#e@host:1", "ann", "a@b/c?d#e", "tcp://ann:***@host:1"},
      {"ann:a://s3cret@host", "ann", "a://s3cret", "ann:***@host"},
      {"tcp://ann:s3cr\tet@host", "ann", "s3cr\tet", "tcp://ann:***@host"},
      // Refused: the error shows the option, never the password.
      {"tcp://ann:s3cret@host:99999", {}, {}, "broker \"tcp://ann:***@host:99999\": the port must be", true},
      {"tcp://ann:s3cret@ho st", {}, {}, "broker \"tcp://ann:***@ho st\"", true},
      {"tcp://ann:s3cret#@host:abc", {}, {}, "broker \"tcp://ann:***@host:abc\": the port must be", true},
      {"tcp://ann:s3cret%zz@host",
       {},
       {},
       "broker \"tcp://ann:***@host\": a \"%\" in the user part is not followed by two hex digits",
       true},
      {"tcp://ann:s3cret@host\n",
       {},
       {},
       "broker \"tcp://ann:***@host\\n\": it holds a control character",
       true},
      {"unix://ann:s3cret@/run/mqtt.sock", {}, {}, "not supported: unix://ann:***@/run/mqtt.sock", true},
      {"http://ann:s3cret@host", {}, {}, "unknown protocol: broker \"http://ann:***@host\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const auto b = ParseBroker(c.option);
    if (c.refused) {
      ASSERT_FALSE(b.ok());
      EXPECT_NE(b.error().msg.find(c.shown), std::string::npos) << b.error().msg;
      EXPECT_EQ(b.error().msg.find("s3cret"), std::string::npos) << b.error().msg;
      continue;
    }
    ASSERT_TRUE(b.ok()) << b.error().msg;
    EXPECT_EQ(b->user, c.user);
    EXPECT_EQ(b->password, c.password);
    EXPECT_EQ(b->shown, c.shown);
    EXPECT_EQ(b->uri.find('@'), std::string::npos) << b->uri;
  }
}

// Any text a message quotes from the command line: the password of a URI-like user part is
// masked, whatever comes before or after it; texts without one stay as they are.
TEST(MaskPassword, AnyText) {
  const std::pair<std::string, std::string> cases[] = {
      {"tcp://ann:s3cret@host", "tcp://ann:***@host"},
      {"---broker=tcp://ann:s3cret@host", "---broker=tcp:***@host"},
      {"xtcp://ann:s3c@ret@h", "xtcp://ann:***@h"},
      {"ann:s3/cr#et?@host:1", "ann:***@host:1"},
      {"mqtt://:s3cret@host", "mqtt://:***@host"},
      {"ann@host", "ann@host"},
      {"tcp://host:1883", "tcp://host:1883"},
      {"tcp://ann:s3cret", "tcp://ann:s3cret"},  // no "@": a host and a port
      {"/data/lab", "/data/lab"},
      {"", ""},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(MaskPassword(text), masked) << text;
}

TEST(Topics, DeviceAndChannel) {
  struct Case {
    std::string name, topic;
  };
  const Case cases[] = {
      {"Temperature", "/kvo/4711/Temperature"},
      {"Board temperature", "/kvo/4711/Board temperature"},
      {"Temp. \xc2\xb0"
       "C",
       "/kvo/4711/Temp. \xc2\xb0"
       "C"},
      {"", "/kvo/4711/"},
      // The wildcards would make the broker close the connection.
      {"a+b", "/kvo/4711/a_b"},
      {"#", "/kvo/4711/_"},
      {"+/#", "/kvo/4711/_/_"},
      // A slash is legal and stays: the name spans two levels.
      {"CO2/ppm", "/kvo/4711/CO2/ppm"},
      // Control characters, NUL and broken UTF-8 are refused by the broker as well.
      {std::string("a\tb\x7f"
                   "c\0d",
                   7),
       "/kvo/4711/a_b_c_d"},
      {"x\xc2\x85y", "/kvo/4711/x_y"},
      {"bad\xff\xc3", "/kvo/4711/bad__"},
      {"nc\xef\xbf\xbf", "/kvo/4711/nc_"},
  };
  EXPECT_EQ(DeviceTopic(4711), "/kvo/4711");
  EXPECT_EQ(DeviceTopic(0x7FFFFFFF), "/kvo/2147483647");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValueTopic(4711, c.name), c.topic);
  }
}

// Channels whose topics would be the same: the first keeps the plain one, each later one gets its
// number; a channel named like such a topic keeps its own.
TEST(Topics, OnePerChannelOfAModule) {
  const auto m = testing::testDevice(
      7, {{"T", "V"}, {"T", "A"}, {"T_ch2", "W"}, {"a+b", ""}, {"a_b", ""}, {"", ""}, {"", ""}, {"U", ""}});
  EXPECT_EQ(ValueTopics(*m),
            (std::vector<std::string>{"/kvo/7/T", "/kvo/7/T_ch2_ch2", "/kvo/7/T_ch2", "/kvo/7/a_b",
                                      "/kvo/7/a_b_ch5", "/kvo/7/", "/kvo/7/_ch7", "/kvo/7/U"}));
  EXPECT_EQ(ValueTopics(*testing::testDevice(7)), std::vector<std::string>{});
}

TEST(ValuePayload, ExactTextForOrdinaryValues) {
  ScopedTimeZone tz("CEST-2");
  const auto t = utc(2021, 9, 21, 15, 24, 21);
  EXPECT_EQ(ValuePayload("21.5",
                         "\xc2\xb0"
                         "C",
                         t),
            "{\"value\": 21.5, \"unit\": \"\xc2\xb0"
            "C\", \"time\": \"Tue, 21 Sep 2021 17:24:21 +0200\"}");
  EXPECT_EQ(ValuePayload("-0.00", "V", t),
            "{\"value\": -0.00, \"unit\": \"V\", \"time\": \"Tue, 21 Sep 2021 17:24:21 +0200\"}");
  EXPECT_EQ(ValuePayload("1.235e+03", "", t),
            "{\"value\": 1.235e+03, \"unit\": \"\", \"time\": \"Tue, 21 Sep 2021 17:24:21 +0200\"}");
  // No JSON-writer escapes for ordinary units: <, > and & stay as they are.
  EXPECT_EQ(ValuePayload("2", "m<s>&", t),
            "{\"value\": 2, \"unit\": \"m<s>&\", \"time\": \"Tue, 21 Sep 2021 17:24:21 +0200\"}");
}

// Whatever the device reports, every payload is a JSON object with a number or null as "value",
// the unit as "unit" and the time as "time".
TEST(ValuePayload, AlwaysValidJson) {
  ScopedTimeZone tz("UTC0");
  const auto t = utc(2021, 9, 21, 15, 24, 21);
  struct Case {
    std::string text, unit;
    const char* value;  // the literal expected in "value"; nullptr: null
    std::string unitRead;
  };
  const Case cases[] = {
      {"21.5",
       "\xc2\xb0"
       "C",
       "21.5",
       "\xc2\xb0"
       "C"},
      {"1e-05", "A", "1e-05", "A"},
      {"100000", "lx", "100000", "lx"},
      {"NaN", "V", nullptr, "V"},
      {"+Inf", "V", nullptr, "V"},
      {"-Inf", "V", nullptr, "V"},
      {"", "", nullptr, ""},
      {"12", "in\"", "12", "in\""},
      {"3", "a\\b", "3", "a\\b"},
      {"4", "x\ny\tz\x01", "4", "x\ny\tz\x01"},
      {"5", "bad\xff", "5", "bad\xef\xbf\xbd"},
      {"007", "m", nullptr, "m"},
      {"1.", "m", nullptr, "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.unit);
    const std::string p = ValuePayload(c.text, c.unit, t);
    EXPECT_TRUE(validUtf8(p)) << p;
    const auto v = json::parse(p);
    ASSERT_TRUE(v.ok()) << p << ": " << v.error().msg;
    ASSERT_EQ(v->kind, json::Value::Kind::Object);
    ASSERT_EQ(v->members.size(), 3u) << p;
    EXPECT_EQ(v->members[0].first, "value");
    if (c.value != nullptr) {
      EXPECT_EQ(v->members[0].second.kind, json::Value::Kind::Number) << p;
      EXPECT_EQ(v->members[0].second.text, c.value);
    } else {
      EXPECT_TRUE(v->members[0].second.isNull()) << p;
    }
    EXPECT_EQ(v->members[1].first, "unit");
    EXPECT_EQ(v->members[1].second.text, c.unitRead);
    EXPECT_EQ(v->members[2].first, "time");
    EXPECT_EQ(v->members[2].second.text, "Tue, 21 Sep 2021 15:24:21 +0000");
  }
}

}  // namespace
}  // namespace tervano::mqtt
