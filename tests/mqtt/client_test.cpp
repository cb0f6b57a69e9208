// The MQTT client against a real mosquitto broker (and, for the CONNECT settings, a listener that
// shows them): what subscribers receive, retained configs and availability, connection failures
// and refusals, password and TLS brokers, a broker that goes away and comes back, disconnecting.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/time_text.h"
#include "exports/mqtt/discovery.h"
#include "exports/mqtt/mqtt_client.h"
#include "exports/mqtt/mqtt_sink.h"
#include "support/device_records.h"
#include "support/fake_connack_broker.h"
#include "support/free_port.h"
#include "support/mosquitto_broker.h"
#include "support/recording_sink.h"

namespace tervano::mqtt {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testing::ConnectPacket;
using testing::Delivered;
using testing::FakeConnackBroker;
using testing::MosquittoBroker;
using testing::PublishOnce;
using testing::RecordingSink;
using testing::Subscriber;

// The broker assigns an identifier to a client that brings an empty one.
size_t assignedIdConnections(const std::string& brokerLog) {
  size_t n = 0;
  for (size_t pos = 0; (pos = brokerLog.find("New client connected", pos)) != std::string::npos; ++pos) {
    const size_t eol = brokerLog.find('\n', pos);
    if (brokerLog.substr(pos, eol - pos).find(" as auto-") != std::string::npos) ++n;
  }
  return n;
}

constexpr const char* kRoot = "tervano/test";

readings::DevicePtr module(uint32_t serial, std::string json,
                           std::vector<testing::TestChannel> channels = {}) {
  return testing::testDevice(serial, std::move(channels), "Dev", std::move(json));
}

constexpr auto kSettle = 10s;  // only guards against a broker that never gets there

// Messages from `sub` until `done(all so far)` holds or kSettle passes.
std::vector<Delivered> collectUntil(Subscriber& sub,
                                    const std::function<bool(const std::vector<Delivered>&)>& done) {
  std::vector<Delivered> out;
  for (const auto end = steady_clock::now() + kSettle; !done(out) && steady_clock::now() < end;) {
    if (auto m = sub.next(200ms)) out.push_back(std::move(*m));
  }
  return out;
}

// The last payload per topic in `msgs` (those after index `from`).
std::map<std::string, std::string> lastByTopic(const std::vector<Delivered>& msgs, size_t from = 0) {
  std::map<std::string, std::string> out;
  for (size_t i = from; i < msgs.size(); ++i) out[msgs[i].topic] = msgs[i].payload;
  return out;
}

// What the broker keeps retained under `filter`, as a fresh subscriber sees it. A publish that
// has left the client may not yet have been read by the broker, so a fresh look is taken until
// `done` holds or kSettle passes.
std::map<std::string, std::string> retainedUntil(
    int port, const std::string& filter,
    const std::function<bool(const std::map<std::string, std::string>&)>& done) {
  std::map<std::string, std::string> kept;
  for (const auto end = steady_clock::now() + kSettle; steady_clock::now() < end;) {
    kept.clear();
    Subscriber sub(port, filter);
    if (!sub.ok()) continue;
    // Retained messages come at once after the subscription; a quiet moment ends them.
    while (auto m = sub.next(300ms)) {
      if (m->retained) kept[m->topic] = m->payload;
    }
    if (done(kept)) break;
  }
  return kept;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker.start()) << broker.lastError(); }

  std::unique_ptr<Client> connect(std::string discoveryPrefix = "") {
    auto c = Client::Connect({.broker = ":" + std::to_string(broker.port()),
                              .discoveryPrefix = std::move(discoveryPrefix),
                              .availabilityRoot = kRoot});
    EXPECT_TRUE(c.ok()) << c.error().msg;
    return c.ok() ? std::move(*c) : nullptr;
  }

  MosquittoBroker broker;
};

TEST_F(ClientTest, AnnouncementAndValuesArriveByteForByteInOrder) {
  Subscriber sub(broker.port(), "/kvo/#");
  ASSERT_TRUE(sub.ok()) << sub.error();
  auto client = connect();
  ASSERT_TRUE(client);

  const std::string device =
      R"({"Serial":4711,"CapClass":2,"Name":"Thermo \"A\"","NbChannels":2,"Description":{"SwMajor":1,"Dict":{}}})";
  const auto t = system_clock::now();
  client->PublishDevice(module(4711, device));
  client->PublishValue(ValueTopic(4711, "Temperature"), "21.5",
                       "\xc2\xb0"
                       "C",
                       t);
  client->PublishValue(ValueTopic(4711, "Humidity"), "45.0", "%", t);
  client->PublishValue(ValueTopic(4711, ""), "NaN", "", t);

  struct Expected {
    std::string topic, payload;
  };
  const std::string time = rfc1123z(t);
  const Expected expected[] = {
      {"/kvo/4711", device},
      {"/kvo/4711/Temperature",
       "{\"value\": 21.5, \"unit\": \"\xc2\xb0"
       "C\", \"time\": \"" +
           time + "\"}"},
      {"/kvo/4711/Humidity", "{\"value\": 45.0, \"unit\": \"%\", \"time\": \"" + time + "\"}"},
      {"/kvo/4711/", "{\"value\": null, \"unit\": \"\", \"time\": \"" + time + "\"}"},
  };
  for (const auto& e : expected) {
    const auto m = sub.next();
    ASSERT_TRUE(m) << "missing " << e.topic;
    EXPECT_EQ(m->topic, e.topic);
    EXPECT_EQ(m->payload, e.payload);
    EXPECT_EQ(m->qos, 0);
    EXPECT_FALSE(m->retained);
  }
  EXPECT_EQ(assignedIdConnections(broker.log()), 1u) << broker.log();
}

// Names with wildcards or control characters would make the broker drop the connection (and every
// device's next messages); they arrive under a repaired topic, and the connection survives them.
TEST_F(ClientTest, NamesTheBrokerWouldRefuseStillArrive) {
  Subscriber sub(broker.port(), "/kvo/#");
  ASSERT_TRUE(sub.ok()) << sub.error();
  auto client = connect();
  ASSERT_TRUE(client);

  const std::pair<std::string, std::string> cases[] = {
      {"a+b", "/kvo/9/a_b"},
      {"#", "/kvo/9/_"},
      {"tab\there", "/kvo/9/tab_here"},
      {"del\x7f", "/kvo/9/del_"},
      {"CO2/ppm", "/kvo/9/CO2/ppm"},
      {"bad\xff", "/kvo/9/bad_"},
      {"after", "/kvo/9/after"},
  };
  const auto t = system_clock::now();
  for (const auto& [name, topic] : cases) client->PublishValue(ValueTopic(9, name), "1", "V", t);
  for (const auto& [name, topic] : cases) {
    const auto m = sub.next();
    ASSERT_TRUE(m) << "missing " << topic;
    EXPECT_EQ(m->topic, topic);
  }
  EXPECT_EQ(broker.log().find("disconnected"), std::string::npos) << broker.log();
}

TEST_F(ClientTest, ConcurrentDevicesKeepTheirOwnOrder) {
  Subscriber sub(broker.port(), "/kvo/#");
  ASSERT_TRUE(sub.ok()) << sub.error();
  auto client = connect();
  ASSERT_TRUE(client);

  constexpr int kDevices = 4, kReadings = 25;
  std::vector<std::thread> loops;
  for (int d = 1; d <= kDevices; ++d) {
    loops.emplace_back([&client, d] {
      for (int i = 0; i < kReadings; ++i) {
        client->PublishValue(ValueTopic(uint32_t(d), "c"), std::to_string(i), "", system_clock::now());
      }
    });
  }
  for (auto& l : loops) l.join();
  int nextOf[kDevices + 1] = {};
  for (int n = 0; n < kDevices * kReadings; ++n) {
    const auto m = sub.next();
    ASSERT_TRUE(m) << "after " << n << " messages";
    const int d = std::atoi(m->topic.c_str() + 5);
    ASSERT_GE(d, 1);
    ASSERT_LE(d, kDevices);
    EXPECT_EQ(m->payload.rfind("{\"value\": " + std::to_string(nextOf[d]) + ",", 0), 0u) << m->payload;
    ++nextOf[d];
  }
}

TEST(ClientConnect, FailsAtOnceWhenNothingListens) {
  const int port = testing::freePort();
  ASSERT_NE(port, 0);
  const auto start = steady_clock::now();
  const auto c = Client::Connect({.broker = "localhost:" + std::to_string(port)});
  ASSERT_FALSE(c.ok());
  // Refused, not the 30 s connect time-out.
  EXPECT_LT(steady_clock::now() - start, 20s);
  const std::string& msg = c.error().msg;
  EXPECT_NE(msg.find("tcp://localhost:" + std::to_string(port)), std::string::npos) << msg;
  EXPECT_NE(msg.find("connect failure"), std::string::npos) << msg;
}

TEST(ClientConnect, RefusedBeforeConnecting) {
  const std::pair<Config, const char*> cases[] = {
      {{.broker = "http://localhost:1883"}, "unknown protocol: broker \"http://localhost:1883\""},
      {{.broker = "tcp://localhost:port"},
       "no servers defined to connect to: broker \"tcp://localhost:port\""},
      {{.broker = "unix://ann:s3cret@/run/mosquitto.sock"},
       "unix socket brokers are not supported: unix://ann:***@/run/mosquitto.sock"},
      {{.broker = "localhost", .discoveryPrefix = "ha/#"},
       "mqtt discovery prefix \"ha/#\": it holds a wildcard"},
      {{.broker = "ssl://localhost", .caFile = "/nonexistent/ca.pem"},
       "mqtt connect to ssl://localhost:8883: CA file \"/nonexistent/ca.pem\": No such file or directory"},
  };
  for (const auto& [config, error] : cases) {
    const auto c = Client::Connect(config);
    ASSERT_FALSE(c.ok()) << config.broker;
    EXPECT_EQ(c.error().msg.rfind(error, 0), 0u) << c.error().msg;
  }
}

// The CONNECT itself: MQTT 3.1.1 first, 3.1 only after the broker refuses the version; clean
// session, the last will "offline" retained with QoS 0 on the program's status topic; keep-alive
// 30 s; an empty client identifier; user name and password when the URI names a user.
TEST(ClientConnect, SettingsAndFallbackTo31) {
  FakeConnackBroker fake([](const ConnectPacket& c) -> uint8_t { return c.level == 4 ? 1 : 0; });
  ASSERT_NE(fake.port(), 0);
  auto c = Client::Connect({.broker = ":" + std::to_string(fake.port()), .availabilityRoot = kRoot});
  ASSERT_TRUE(c.ok()) << c.error().msg;
  (*c)->Disconnect(250ms);

  const auto seen = fake.connects();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].protocolName, "MQTT");
  EXPECT_EQ(seen[0].level, 4);
  EXPECT_EQ(seen[1].protocolName, "MQIsdp");
  EXPECT_EQ(seen[1].level, 3);
  for (const auto& s : seen) {
    EXPECT_EQ(s.flags, 0x02 | 0x04 | 0x20);  // clean session, will, will retained (QoS 0)
    EXPECT_EQ(s.keepAlive, 30);
    EXPECT_EQ(s.clientId, "");
    EXPECT_EQ(s.willTopic, "tervano/test/status");
    EXPECT_EQ(s.willMessage, "offline");
  }
}

// A refusal is the broker's own reason. Only a refused protocol version brings a 3.1 attempt.
// Credentials: the URI's, or the given password for a user named without one.
TEST(ClientConnect, RefusalsAndCredentials) {
  struct Case {
    uint8_t answer311, answer31;
    std::string userinfo;
    std::optional<std::string> password;
    size_t attempts;
    const char* reason;               // nullptr: accepted
    const char *user, *sentPassword;  // nullptr: not sent
  };
  const Case cases[] = {
      {5, 0, "", std::nullopt, 1, "MQTT error [5]: CONNACK return code: not authorised", nullptr, nullptr},
      {4, 0, "ann:wrong@", std::nullopt, 1, "MQTT error [4]: CONNACK return code: bad user name or password",
       "ann", "wrong"},
      {1, 5, "", std::nullopt, 2, "MQTT error [5]: CONNACK return code: not authorised", nullptr, nullptr},
      {0, 0, "ann:s%40id@", "from-env", 1, nullptr, "ann", "s@id"},
      {0, 0, "ann@", "from-env", 1, nullptr, "ann", "from-env"},
      {0, 0, "ann@", std::nullopt, 1, nullptr, "ann", nullptr},
      {0, 0, "", "from-env", 1, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo + " " + std::to_string(c.answer311));
    FakeConnackBroker fake(
        [&c](const ConnectPacket& p) -> uint8_t { return p.level == 4 ? c.answer311 : c.answer31; });
    ASSERT_NE(fake.port(), 0);
    const std::string uri = "tcp://" + c.userinfo + "127.0.0.1:" + std::to_string(fake.port());
    auto client = Client::Connect({.broker = uri, .password = c.password, .availabilityRoot = kRoot});
    if (c.reason == nullptr) {
      ASSERT_TRUE(client.ok()) << client.error().msg;
      (*client)->Disconnect(250ms);
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().msg,
                "mqtt connect to tcp://127.0.0.1:" + std::to_string(fake.port()) + ": " + c.reason);
    }
    const auto seen = fake.connects();
    ASSERT_EQ(seen.size(), c.attempts);
    EXPECT_EQ((seen[0].flags & 0x80) != 0, c.user != nullptr);
    EXPECT_EQ((seen[0].flags & 0x40) != 0, c.sentPassword != nullptr);
    if (c.user) {
      EXPECT_EQ(seen[0].userName, c.user);
    }
    if (c.sentPassword) {
      EXPECT_EQ(seen[0].password, c.sentPassword);
    }
  }
}

// Configs and availability stay at the broker for subscribers that come later; the server's birth
// brings the configs again; a module that leaves and comes back shows it; a stale "online" left by
// an earlier run is corrected; Disconnect leaves everything "offline".
TEST_F(ClientTest, DiscoveryAndAvailability) {
  ASSERT_TRUE(PublishOnce(broker.port(), "tervano/test/77/status", "online", true));
  auto client = connect("ha");
  ASSERT_TRUE(client);
  const std::string degC =
      "\xc2\xb0"
      "C";
  const readings::DevicePtr a =
      module(4711, R"({"Serial":4711})", {{"Temperature", degC}, {"Humidity", "%"}});
  const readings::DevicePtr b =
      module(4712, R"({"Serial":4712})",
             {{"Voltage", "V"}, {"Current", "A"}, {"Power", "W"}, {"Board temperature", degC}});
  client->PublishDevice(a);
  client->PublishDevice(b);
  Subscriber live(broker.port(), "#");
  ASSERT_TRUE(live.ok()) << live.error();

  std::map<std::string, std::string> expected = {
      {"/kvo/4711", R"({"Serial":4711})"},    {"/kvo/4712", R"({"Serial":4712})"},
      {"tervano/test/status", "online"},      {"tervano/test/4711/status", "online"},
      {"tervano/test/4712/status", "online"}, {"tervano/test/77/status", "offline"},
  };
  for (const auto* m : {a.get(), b.get()}) {
    for (const auto& id : DiscoveryObjectIds(*m))
      expected[DiscoveryTopic("ha", m->serial, id)] = "";  // checked below
  }
  auto kept = retainedUntil(broker.port(), "#", [&](const auto& k) {
    return k.size() == expected.size() && k.at("tervano/test/77/status") == "offline";
  });
  ASSERT_EQ(kept.size(), expected.size());
  for (const auto& [topic, payload] : expected) {
    ASSERT_TRUE(kept.contains(topic)) << topic;
    if (!topic.starts_with("ha/")) {
      EXPECT_EQ(kept.at(topic), payload) << topic;
    }
  }
  for (const auto* m : {a.get(), b.get()}) {
    const auto ids = DiscoveryObjectIds(*m);
    for (size_t i = 0; i < m->channels.size(); ++i) {
      const std::string& config = kept.at(DiscoveryTopic("ha", m->serial, ids[i]));
      EXPECT_NE(config.find("\"state_topic\":\"" + ValueTopic(m->serial, m->channels[i].name) + "\""),
                std::string::npos)
          << config;
    }
  }

  // The server starts: every config once more.
  ASSERT_TRUE(PublishOnce(broker.port(), "ha/status", "online", false));
  const auto configsAfterBirth = [](const std::vector<Delivered>& msgs) {
    size_t n = 0;
    bool born = false;
    for (const auto& m : msgs) {
      born = born || m.topic == "ha/status";
      n += born && m.topic.starts_with("ha/sensor/") && !m.retained;
    }
    return n;
  };
  EXPECT_EQ(
      configsAfterBirth(collectUntil(live, [&](const auto& msgs) { return configsAfterBirth(msgs) >= 6; })),
      6u);

  const auto lastIs = [](std::string topic, std::string payload) {
    return [topic, payload](const std::vector<Delivered>& msgs) {
      const auto last = lastByTopic(msgs);
      return last.contains(topic) && last.at(topic) == payload;
    };
  };
  client->DeviceGone(4711);
  EXPECT_TRUE(lastIs("tervano/test/4711/status",
                     "offline")(collectUntil(live, lastIs("tervano/test/4711/status", "offline"))));
  client->PublishDevice(a);
  EXPECT_TRUE(lastIs("tervano/test/4711/status",
                     "online")(collectUntil(live, lastIs("tervano/test/4711/status", "online"))));

  client->Disconnect(250ms);
  kept = retainedUntil(broker.port(), "tervano/test/#", [](const auto& k) {
    return k.size() == 4 && k.at("tervano/test/status") == "offline";
  });
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"tervano/test/status", "offline"},
                                                      {"tervano/test/4711/status", "offline"},
                                                      {"tervano/test/4712/status", "offline"},
                                                      {"tervano/test/77/status", "offline"}}));
}

std::set<std::string> topicsOf(const std::map<std::string, std::string>& kept) {
  std::set<std::string> out;
  for (const auto& [topic, payload] : kept) out.insert(topic);
  return out;
}

// The broker keeps configs from earlier runs: of an earlier version ("ch1"), of an earlier layout,
// and of a module that is not here. Once the module is announced, only its current configs and
// the absent module's are left; after it comes back with another layout, the same holds again.
TEST_F(ClientTest, ConfigsThatAreNotCurrentGo) {
  const int port = broker.port();
  const std::string degC =
      "\xc2\xb0"
      "C";
  for (const char* topic : {"ha/sensor/tervano_4711/ch1/config", "ha/sensor/tervano_4711/P-hPa/config",
                            "ha/sensor/tervano_4800/ch1/config"}) {
    ASSERT_TRUE(PublishOnce(port, topic, "{\"name\":\"earlier\"}", true));
  }
  auto client = connect("ha");
  ASSERT_TRUE(client);
  const auto configsAre = [port](std::set<std::string> topics) {
    const auto kept =
        retainedUntil(port, "ha/sensor/#", [&](const auto& k) { return topicsOf(k) == topics; });
    EXPECT_EQ(topicsOf(kept), topics);
    return kept;
  };

  client->PublishDevice(module(4711, R"({"Serial":4711})", {{"T", degC}, {"H", "%"}}));
  auto kept = configsAre({"ha/sensor/tervano_4711/T-_c2_b0C/config", "ha/sensor/tervano_4711/H-_25/config",
                          "ha/sensor/tervano_4800/ch1/config"});
  EXPECT_NE(kept["ha/sensor/tervano_4711/T-_c2_b0C/config"].find("\"unique_id\":\"tervano_4711_T-_c2_b0C\""),
            std::string::npos);

  client->DeviceGone(4711);
  client->PublishDevice(module(4711, R"({"Serial":4711})", {{"T", degC}, {"P", "hPa"}}));
  kept = configsAre({"ha/sensor/tervano_4711/T-_c2_b0C/config", "ha/sensor/tervano_4711/P-hPa/config",
                     "ha/sensor/tervano_4800/ch1/config"});
  EXPECT_NE(kept["ha/sensor/tervano_4711/P-hPa/config"].find("\"device_class\":\"pressure\""),
            std::string::npos);
}

// Two channels of one name: the first on the plain value topic, the second on one of its own, and
// each config's state topic is the topic its channel's values arrive on.
TEST_F(ClientTest, SinkKeepsChannelsOfOneNameApart) {
  Subscriber sub(broker.port(), "/kvo/#");
  ASSERT_TRUE(sub.ok()) << sub.error();
  auto client = connect("ha");
  ASSERT_TRUE(client);
  MqttSink sink(std::move(client));
  const auto dev = module(4711, R"({"Serial":4711})", {{"T", "V"}, {"T", "A"}, {"U", "W"}});
  sink.DeviceAppeared(dev);
  sink.NewReading(testing::testReading(dev, system_clock::now(), 0, {1, 2, 3}));

  const std::pair<std::string, std::string> expected[] = {
      {"/kvo/4711", R"({"Serial":4711})"},
      {"/kvo/4711/T", "{\"value\": 1, \"unit\": \"V\""},
      {"/kvo/4711/T_ch2", "{\"value\": 2, \"unit\": \"A\""},
      {"/kvo/4711/U", "{\"value\": 3, \"unit\": \"W\""},
  };
  for (const auto& [topic, start] : expected) {
    const auto m = sub.next();
    ASSERT_TRUE(m) << "missing " << topic;
    EXPECT_EQ(m->topic, topic);
    EXPECT_EQ(m->payload.rfind(start, 0), 0u) << m->payload;
  }
  const auto kept = retainedUntil(broker.port(), "ha/sensor/#", [](const auto& k) { return k.size() == 3; });
  const std::pair<const char*, const char*> stateTopics[] = {
      {"ha/sensor/tervano_4711/T-V/config", "/kvo/4711/T"},
      {"ha/sensor/tervano_4711/T-A/config", "/kvo/4711/T_ch2"},
      {"ha/sensor/tervano_4711/U-W/config", "/kvo/4711/U"},
  };
  for (const auto& [config, state] : stateTopics) {
    ASSERT_TRUE(kept.contains(config)) << config;
    EXPECT_NE(kept.at(config).find(std::string("\"state_topic\":\"") + state + "\""), std::string::npos)
        << kept.at(config);
  }
  sink.DeviceGone(dev);
  sink.Stop(steady_clock::now() + 5s);
}

// A broker restarted without persistence has forgotten every retained message: the reconnect
// brings them back. The loss and the return are logged once each.
TEST_F(ClientTest, BrokerAwayThenBackResumesWithoutNewClient) {
  RecordingSink logs(log::Level::Info);
  auto client = connect("ha");
  ASSERT_TRUE(client);
  client->PublishDevice(module(4711, R"({"Serial":4711})", {{"T", "V"}}));
  broker.stop();
  // The library notices the closed socket at once; from then on each publish fails immediately.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 5; ++i) {
    const auto start = steady_clock::now();
    EXPECT_NO_THROW(client->PublishValue(ValueTopic(1, "c"), "1", "V", system_clock::now()));
    EXPECT_LT(steady_clock::now() - start, 5s) << "publish " << i << " waited for the lost broker";
  }

  ASSERT_TRUE(broker.start()) << broker.lastError();
  Subscriber sub(broker.port(), "/kvo/1/#");
  ASSERT_TRUE(sub.ok()) << sub.error();
  // Reconnect pauses grow 1 s, 2 s, 4 s: the broker was away for well under a second.
  bool resumed = false;
  for (const auto end = steady_clock::now() + 15s; !resumed && steady_clock::now() < end;) {
    client->PublishValue(ValueTopic(1, "c"), "2", "V", system_clock::now());
    resumed = sub.next(200ms).has_value();
  }
  ASSERT_TRUE(resumed) << broker.log();

  const auto kept = retainedUntil(broker.port(), "#", [](const auto& k) { return k.size() >= 4; });
  EXPECT_EQ(kept.size(), 4u);
  for (const char* topic : {"/kvo/4711", "ha/sensor/tervano_4711/T-V/config", "tervano/test/status",
                            "tervano/test/4711/status"}) {
    EXPECT_TRUE(kept.contains(topic)) << topic;
  }
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(broker.port());
  EXPECT_EQ(logs.count("mqtt connection to " + uri + " lost", log::Level::Warning), 1) << logs.text();
  EXPECT_EQ(logs.countExact("mqtt connection to " + uri + " regained", log::Level::Info), 1) << logs.text();
}

// A broker with a password file: the URI's user and password, or the password given apart, are
// accepted; a wrong one or none is refused with the broker's reason, and no error holds it.
class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string cmd =
        "cd " + broker.dir() +
        " && mosquitto_passwd -c -b passwd ann 's3cr:t@' >passwd.log 2>&1 && chmod a+r passwd";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "mosquitto_passwd failed in " << broker.dir();
    ASSERT_TRUE(broker.start()) << broker.lastError();
  }
  MosquittoBroker broker{"allow_anonymous false\npassword_file passwd\n"};
};

TEST_F(PasswordTest, RightAndWrongCredentials) {
  struct Case {
    std::string userinfo;
    std::optional<std::string> password;
    bool accepted;
  };
  const Case cases[] = {
      {"ann:s3cr%3At%40@", std::nullopt, true},
      {"ann@", "s3cr:t@", true},
      {"ann:s3cr%3At%40@", "wrong-env", true},  // the URI's password wins
      {"ann:wrong-uri@", std::nullopt, false},
      {"ann@", "wrong-env", false},
      {"", "s3cr:t@", false},  // a password without a user is not sent
  };
  const std::string port = std::to_string(broker.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo + " / " + c.password.value_or("-"));
    auto client = Client::Connect({.broker = "tcp://" + c.userinfo + "127.0.0.1:" + port,
                                   .password = c.password,
                                   .availabilityRoot = kRoot});
    if (c.accepted) {
      ASSERT_TRUE(client.ok()) << client.error().msg << "\n" << broker.log();
      (*client)->Disconnect(250ms);
      continue;
    }
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().msg, "mqtt connect to tcp://127.0.0.1:" + port +
                                      ": MQTT error [5]: CONNACK return code: not authorised");
  }
}

TEST_F(ClientTest, DisconnectSendsDisconnectAndEndsPublishing) {
  Subscriber sub(broker.port(), "/kvo/#");
  ASSERT_TRUE(sub.ok()) << sub.error();
  auto client = connect();
  ASSERT_TRUE(client);
  client->Disconnect(250ms);
  EXPECT_NO_THROW(client->PublishValue(ValueTopic(1, "c"), "1", "V", system_clock::now()));
  EXPECT_NO_THROW(client->Disconnect(250ms));
  EXPECT_FALSE(sub.next(300ms)) << "published after Disconnect";
  // A DISCONNECT packet, not a dropped socket.
  const std::string log = broker.log();
  EXPECT_NE(log.find(" disconnected."), std::string::npos) << log;
  EXPECT_EQ(log.find("closed its connection"), log.rfind("closed its connection")) << log;
}

// Disconnect while the broker is away also ends the reconnect attempts.
TEST_F(ClientTest, DisconnectWhileBrokerAwayStopsReconnecting) {
  auto client = connect();
  ASSERT_TRUE(client);
  broker.stop();
  std::this_thread::sleep_for(200ms);
  client->Disconnect(250ms);
  ASSERT_TRUE(broker.start()) << broker.lastError();
  // Attempts would come 1 s, 3 s and 7 s after the loss; the broker is back before the second.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(assignedIdConnections(broker.log()), 1u) << broker.log();
}

// TLS schemes reach a TLS listener, check the chain against the system's roots (SSL_CERT_FILE
// stands in for them here) or against a CA file of one's own instead, and check that the
// certificate names the host.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = broker.dir();
    const std::string ca = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 ";
    const std::string cmd =
        "cd " + d + " && " + ca + "-keyout ca.key -out ca.pem -subj /CN=tervano-test-ca " +
        ">openssl.log 2>&1 && " + ca +
        "-keyout other.key -out other.pem -subj /CN=tervano-other-ca >>openssl.log 2>&1 && " + ca +
        "-keyout server.key -out server.pem -subj /CN=localhost -CA ca.pem -CAkey ca.key "
        "-addext subjectAltName=DNS:localhost >>openssl.log 2>&1 && chmod a+r server.key";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "certificate generation failed in " << d;
    ASSERT_TRUE(broker.start()) << broker.lastError();
    if (const char* old = ::getenv("SSL_CERT_FILE")) oldCertFile_ = old;
  }
  void TearDown() override {
    if (oldCertFile_) {
      ::setenv("SSL_CERT_FILE", oldCertFile_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  void trustSystem(const std::string& file) {
    ::setenv("SSL_CERT_FILE", (broker.dir() + "/" + file).c_str(), 1);
  }
  std::string file(const std::string& name) const { return broker.dir() + "/" + name; }

  MosquittoBroker broker{"cafile ca.pem\ncertfile server.pem\nkeyfile server.key\n"};

 private:
  std::optional<std::string> oldCertFile_;
};

TEST_F(TlsTest, TrustedCertificateForTheHost) {
  trustSystem("ca.pem");
  const std::string port = std::to_string(broker.port());
  for (const std::string scheme : {"tls", "mqtts", "tcps", "mqtt+ssl", "ssl"}) {
    auto c = Client::Connect({.broker = scheme + "://localhost:" + port, .availabilityRoot = kRoot});
    ASSERT_TRUE(c.ok()) << scheme << ": " << c.error().msg << "\n" << broker.log();
    (*c)->Disconnect(250ms);
  }
}

// A CA file that cannot be used is refused before any connection, naming the file and its problem.
TEST_F(TlsTest, UnusableCaFilesAreNamed) {
  const std::string d = broker.dir();
  const std::string cmd =
      "cd " + d + " && : >empty.pem && mkdir folder.pem && printf 'no certificate here\\n' >text.pem && " +
      "openssl pkey -in server.key -pubout -out public.pem 2>>openssl.log && " +
      // A block that is no base64, and a certificate cut short after its first lines.
      "{ echo '-----BEGIN CERTIFICATE-----'; echo '*no base64*'; echo '-----END CERTIFICATE-----'; } "
      ">broken.pem && " +
      "{ head -n 3 ca.pem; echo '-----END CERTIFICATE-----'; } >cut.pem && " +
      "cat ca.pem server.key >with-key.pem";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "files not made in " << d;
  const std::pair<const char*, std::string> cases[] = {
      {"empty.pem", "it is empty"},
      {"folder.pem", "it is a folder, not a file"},
      {"server.key", "it holds a private key, not a certificate"},
      {"text.pem", "it holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)"},
      {"public.pem", "it holds no certificate, only PEM blocks of another kind (\"PUBLIC KEY\")"},
      {"broken.pem", "its PEM block 1 cannot be read: "},
      {"cut.pem", "certificate 1 cannot be read: "},
      {"missing.pem", "No such file or directory"},
  };
  const std::string port = std::to_string(broker.port());
  for (const auto& [name, problem] : cases) {
    SCOPED_TRACE(name);
    for (const std::string scheme : {"mqtts", "tcp"}) {
      auto client = Client::Connect(
          {.broker = scheme + "://localhost:" + port, .caFile = file(name), .availabilityRoot = kRoot});
      ASSERT_FALSE(client.ok());
      const std::string start = "mqtt connect to " + std::string(scheme == "tcp" ? "tcp" : "ssl") +
                                "://localhost:" + port + ": CA file \"" + file(name) + "\": " + problem;
      EXPECT_EQ(client.error().msg.rfind(start, 0), 0u) << client.error().msg;
    }
  }
  // Certificates with a key among them are still certificates.
  trustSystem("server.key");
  auto c = Client::Connect(
      {.broker = "mqtts://localhost:" + port, .caFile = file("with-key.pem"), .availabilityRoot = kRoot});
  ASSERT_TRUE(c.ok()) << c.error().msg;
  (*c)->Disconnect(250ms);
}

TEST_F(TlsTest, CertificateChecks) {
  struct Case {
    const char* system;  // what SSL_CERT_FILE trusts (server.key: nothing)
    const char* caFile;  // "" for the system's
    const char* host;
    const char* error;  // the end of the error; nullptr: accepted
  };
  const Case cases[] = {
      {"server.key", "ca.pem", "localhost", nullptr},
      {"server.key", "", "localhost",
       "broker certificate refused: self-signed certificate in certificate chain"},
      // A CA file of one's own replaces the system's roots rather than adding to them.
      {"ca.pem", "other.pem", "localhost",
       "broker certificate refused: self-signed certificate in certificate chain"},
      // The certificate names localhost only.
      {"server.key", "ca.pem", "127.0.0.1",
       "broker certificate refused: it does not name the host \"127.0.0.1\""},
  };
  const std::string port = std::to_string(broker.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " / " + c.caFile + " / " + c.host);
    trustSystem(c.system);
    auto client = Client::Connect({.broker = std::string("mqtts://") + c.host + ":" + port,
                                   .caFile = *c.caFile ? file(c.caFile) : "",
                                   .availabilityRoot = kRoot});
    if (c.error == nullptr) {
      ASSERT_TRUE(client.ok()) << client.error().msg << "\n" << broker.log();
      (*client)->Disconnect(250ms);
      continue;
    }
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().msg, std::string("mqtt connect to ssl://") + c.host + ":" + port +
                                      ": MQTT error [-1]: TCP/TLS connect failure: " + c.error);
  }
  // MQTT without TLS to a TLS listener.
  EXPECT_FALSE(Client::Connect({.broker = "tcp://localhost:" + port, .availabilityRoot = kRoot}).ok());
}

}  // namespace
}  // namespace tervano::mqtt
