// The MQTT client against a real mosquitto broker (and, for the CONNECT settings, a listener that
// shows them): what subscribers receive, connection failures, a broker that goes away and comes
// back, disconnecting.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exports/mqtt/mqtt_client.h"
#include "support/fake_connack_broker.h"
#include "support/mosquitto_broker.h"

namespace tervano::mqtt::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// The broker assigns an identifier to a client that brings an empty one.
size_t assignedIdConnections(const std::string& brokerLog) {
  size_t n = 0;
  for (size_t pos = 0; (pos = brokerLog.find("New client connected", pos)) != std::string::npos; ++pos) {
    const size_t eol = brokerLog.find('\n', pos);
    if (brokerLog.substr(pos, eol - pos).find(" as auto-") != std::string::npos) ++n;
  }
  return n;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker.start()) << broker.lastError(); }

  std::unique_ptr<Client> connect() {
    auto c = Client::Connect(":" + std::to_string(broker.port()));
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
  client->PublishDevice(4711, device);
  client->PublishValue(4711, "Temperature", "21.5",
                       "\xc2\xb0"
                       "C",
                       t);
  client->PublishValue(4711, "Humidity", "45.0", "%", t);
  client->PublishValue(4711, "", "NaN", "", t);

  struct Expected {
    std::string topic, payload;
  };
  const std::string time = Rfc1123z(t);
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
  for (const auto& [name, topic] : cases) client->PublishValue(9, name, "1", "V", t);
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
        client->PublishValue(uint32_t(d), "c", std::to_string(i), "", system_clock::now());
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
  const int port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const auto start = steady_clock::now();
  const auto c = Client::Connect("localhost:" + std::to_string(port));
  ASSERT_FALSE(c.ok());
  // Refused, not the 30 s connect time-out.
  EXPECT_LT(steady_clock::now() - start, 20s);
  const std::string& msg = c.error().msg;
  EXPECT_NE(msg.find("tcp://localhost:" + std::to_string(port)), std::string::npos) << msg;
  EXPECT_NE(msg.find("connect failure"), std::string::npos) << msg;
}

TEST(ClientConnect, BrokerTextErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:1883", "unknown protocol"},
      {"tcp://localhost:port", "no servers defined to connect to"},
      {"unix:///run/mosquitto.sock", "unix socket brokers are not supported: unix:///run/mosquitto.sock"},
  };
  for (const auto& [option, error] : cases) {
    const auto c = Client::Connect(option);
    ASSERT_FALSE(c.ok()) << option;
    EXPECT_EQ(c.error().msg, error);
  }
}

// The CONNECT itself: MQTT 3.1.1 first, 3.1 after the broker refuses the version; clean session and
// nothing else in the flags; keep-alive 30 s; an empty client identifier.
TEST(ClientConnect, SettingsAndFallbackTo31) {
  FakeConnackBroker fake([](const ConnectPacket& c) -> uint8_t { return c.level == 4 ? 1 : 0; });
  ASSERT_NE(fake.port(), 0);
  auto c = Client::Connect(":" + std::to_string(fake.port()));
  ASSERT_TRUE(c.ok()) << c.error().msg;
  (*c)->Disconnect(250ms);

  const auto seen = fake.connects();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].protocolName, "MQTT");
  EXPECT_EQ(seen[0].level, 4);
  EXPECT_EQ(seen[1].protocolName, "MQIsdp");
  EXPECT_EQ(seen[1].level, 3);
  for (const auto& s : seen) {
    EXPECT_EQ(s.flags, 0x02);
    EXPECT_EQ(s.keepAlive, 30);
    EXPECT_EQ(s.clientId, "");
  }
}

TEST(ClientConnect, RefusedInBothVersions) {
  FakeConnackBroker fake([](const ConnectPacket& c) -> uint8_t { return c.level == 4 ? 1 : 5; });
  ASSERT_NE(fake.port(), 0);
  const auto c = Client::Connect(":" + std::to_string(fake.port()));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().msg.find("tcp://127.0.0.1:" + std::to_string(fake.port())), std::string::npos);
  EXPECT_EQ(fake.connects().size(), 2u);
}

TEST_F(ClientTest, BrokerAwayThenBackResumesWithoutNewClient) {
  auto client = connect();
  ASSERT_TRUE(client);
  broker.stop();
  // The library notices the closed socket at once; from then on each publish fails immediately.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 5; ++i) {
    const auto start = steady_clock::now();
    EXPECT_NO_THROW(client->PublishValue(1, "c", "1", "V", system_clock::now()));
    EXPECT_LT(steady_clock::now() - start, 5s) << "publish " << i << " waited for the lost broker";
  }

  ASSERT_TRUE(broker.start()) << broker.lastError();
  Subscriber sub(broker.port(), "/kvo/#");
  ASSERT_TRUE(sub.ok()) << sub.error();
  // Reconnect pauses grow 1 s, 2 s, 4 s: the broker was away for well under a second.
  bool resumed = false;
  for (const auto end = steady_clock::now() + 15s; !resumed && steady_clock::now() < end;) {
    client->PublishValue(1, "c", "2", "V", system_clock::now());
    resumed = sub.next(200ms).has_value();
  }
  EXPECT_TRUE(resumed) << broker.log();
}

TEST_F(ClientTest, DisconnectSendsDisconnectAndEndsPublishing) {
  Subscriber sub(broker.port(), "/kvo/#");
  ASSERT_TRUE(sub.ok()) << sub.error();
  auto client = connect();
  ASSERT_TRUE(client);
  client->Disconnect(250ms);
  EXPECT_NO_THROW(client->PublishValue(1, "c", "1", "V", system_clock::now()));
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
// stands in for them here) and check that the certificate names the host.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = broker.dir();
    const std::string cmd =
        "cd " + d +
        " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-subj /CN=tervano-test-ca -days 2 >openssl.log 2>&1 && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
        "-out server.pem -subj /CN=localhost -CA ca.pem -CAkey ca.key -addext subjectAltName=DNS:localhost "
        "-days 2 >>openssl.log 2>&1 && chmod a+r server.key";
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
  void trust(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }

  MosquittoBroker broker{"cafile ca.pem\ncertfile server.pem\nkeyfile server.key\n"};

 private:
  std::optional<std::string> oldCertFile_;
};

TEST_F(TlsTest, TrustedCertificateForTheHost) {
  trust(broker.dir() + "/ca.pem");
  const std::string port = std::to_string(broker.port());
  for (const std::string scheme : {"tls", "mqtts", "tcps", "mqtt+ssl", "ssl"}) {
    auto c = Client::Connect(scheme + "://localhost:" + port);
    ASSERT_TRUE(c.ok()) << scheme << ": " << c.error().msg << "\n" << broker.log();
    (*c)->Disconnect(250ms);
  }
}

TEST_F(TlsTest, UntrustedOrWrongHostFails) {
  const std::string port = std::to_string(broker.port());
  trust(broker.dir() + "/server.key");  // no certificate in it: nothing is trusted
  auto untrusted = Client::Connect("tls://localhost:" + port);
  EXPECT_FALSE(untrusted.ok());
  trust(broker.dir() + "/ca.pem");
  auto wrongHost = Client::Connect("tls://127.0.0.1:" + port);  // the certificate names localhost only
  EXPECT_FALSE(wrongHost.ok());
  auto plain = Client::Connect("tcp://localhost:" + port);  // MQTT without TLS to a TLS listener
  EXPECT_FALSE(plain.ok());
}

}  // namespace
}  // namespace tervano::mqtt::testing
