// A listener on a free loopback port that reads what a client sends in its CONNECT packets and
// answers each with a CONNACK whose return code the test chooses per protocol level. It shows the
// client's connect settings exactly, which a real broker does not report.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tervano::testing {

struct ConnectPacket {
  std::string protocolName;  // "MQTT" for 3.1.1, "MQIsdp" for 3.1
  int level = 0;             // 4 for 3.1.1, 3 for 3.1
  uint8_t flags = 0;         // 0x02 is clean session; will, user name and password bits above
  uint16_t keepAlive = 0;    // seconds
  std::string clientId;
  std::string willTopic, willMessage;  // present with flag 0x04
  std::string userName;                // present with flag 0x80
  std::string password;                // present with flag 0x40
};

class FakeConnackBroker {
 public:
  // `answer` gives the CONNACK return code for a CONNECT (0 accepts; 1 refuses the protocol
  // version). A refused connection is closed; an accepted one stays open until the client closes,
  // with pings and subscriptions answered.
  explicit FakeConnackBroker(std::function<uint8_t(const ConnectPacket&)> answer);
  ~FakeConnackBroker();

  int port() const { return port_; }
  // The CONNECT packets received so far, in order.
  std::vector<ConnectPacket> connects();

 private:
  void serve();
  void handle(int fd);

  std::function<uint8_t(const ConnectPacket&)> answer_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<ConnectPacket> connects_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tervano::testing
