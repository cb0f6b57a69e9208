/*
 * Runs a minimal MQTT broker on one background thread. The constructor binds the loopback listener
 * and starts serve(), which accepts clients one at a time and passes each to handle(). There the
 * CONNECT is parsed, the test's callback picks the return code, and the packet is stored under the
 * mutex before the CONNACK goes out. While one accepted client stays connected, the next waits in
 * the listen backlog. The stop flag, set by the destructor, ends the accept loop and is handed to
 * every packet read.
 */
#include "support/fake_connack_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "support/mqtt_wire.h"

namespace tervano::testing {

namespace {

constexpr int kPollMs = 20;
constexpr auto kConnectWithin = std::chrono::seconds(5);
// An accepted client stays as long as the test runs; the stop flag ends the wait.
constexpr auto kHoldAccepted = std::chrono::hours(1);

// Walks the body with one shared index, so the order of the reads is the packet layout. A body
// that ends early gives nullopt, never a partly filled result. With the name "MQTT" (00 04 plus
// four bytes) the level is at offset 6, with "MQIsdp" at offset 8.
std::optional<ConnectPacket> parseConnect(const std::vector<uint8_t>& b) {
  size_t i = 0;
  const auto u16 = [&]() -> std::optional<uint16_t> {
    if (i + 2 > b.size()) return std::nullopt;
    const uint16_t v = uint16_t(b[i] << 8 | b[i + 1]);
    i += 2;
    return v;
  };
  const auto str = [&]() -> std::optional<std::string> {
    const auto n = u16();
    if (!n || i + *n > b.size()) return std::nullopt;
    std::string s(b.begin() + long(i), b.begin() + long(i + *n));
    i += *n;
    return s;
  };
  ConnectPacket c;
  const auto name = str();
  if (!name || i + 2 > b.size()) return std::nullopt;
  c.protocolName = *name;
  c.level = b[i++];
  c.flags = b[i++];
  const auto ka = u16();
  const auto id = str();
  if (!ka || !id) return std::nullopt;
  c.keepAlive = *ka;
  c.clientId = *id;
  // The payload's optional fields, in the order their flags allow.
  const std::pair<uint8_t, std::string*> optional[] = {
      {0x04, &c.willTopic}, {0x04, &c.willMessage}, {0x80, &c.userName}, {0x40, &c.password}};
  // Flags 0xC2, for example, skip both will fields and read user name, then password. A flagged
  // field that is missing rejects the whole packet.
  for (const auto& [flag, field] : optional) {
    if ((c.flags & flag) == 0) continue;
    const auto s = str();
    if (!s) return std::nullopt;
    *field = *s;
  }
  return c;
}

}  // namespace

FakeConnackBroker::FakeConnackBroker(std::function<uint8_t(const ConnectPacket&)> answer)
    : answer_(std::move(answer)) {
  // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back. If any
  // step fails, port() remains 0 and no thread starts.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 8) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeConnackBroker::~FakeConnackBroker() {
  // The flag must be set before the join, or serve() would not end. The listener is closed last
  // because serve() polls it until then.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::vector<ConnectPacket> FakeConnackBroker::connects() {
  std::lock_guard lock(mu_);
  return connects_;
}

void FakeConnackBroker::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void FakeConnackBroker::handle(int fd) {
  const auto pkt = ReadPacket(fd, std::chrono::steady_clock::now() + kConnectWithin, &stop_);
  if (!pkt || pkt->type() != kConnect) return;
  const auto c = parseConnect(pkt->body);
  if (!c) return;
  // Runs on the broker's thread without the lock held, so the callback may itself call connects().
  const uint8_t rc = answer_(*c);
  {
    // Stored before the answer is written: a client that has seen its CONNACK can rely on
    // connects() holding its packet.
    std::lock_guard lock(mu_);
    connects_.push_back(*c);
  }
  if (!WritePacket(fd, kConnack << 4, {0x00, rc}) || rc != 0) return;
  // Accepted: answer pings and subscriptions (granting QoS 0 to each filter), take publishes, and
  // hold the connection until the client leaves.
  while (const auto next = ReadPacket(fd, std::chrono::steady_clock::now() + kHoldAccepted, &stop_)) {
    if (next->type() == kPingreq && !WritePacket(fd, kPingresp << 4, {})) return;
    if (next->type() == kSubscribe && next->body.size() >= 2) {
      const auto& b = next->body;
      std::vector<uint8_t> ack{b[0], b[1]};
      // Each filter is a two-byte length, the text and one QoS byte. For "a/b" the step is 2 + 3 +
      // 1 = 6, so an 8-byte body with the packet id in front yields one granted 0.
      for (size_t i = 2; i + 2 <= b.size(); i += 2 + (size_t(b[i]) << 8 | b[i + 1]) + 1) ack.push_back(0);
      if (!WritePacket(fd, kSuback << 4, ack)) return;
    }
    if (next->type() == kDisconnect) return;
  }
}

}  // namespace tervano::testing
