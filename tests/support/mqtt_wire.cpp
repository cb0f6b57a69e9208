/*
 * Turns MQTT packets into bytes on a connected socket and back. ReadPacket takes the head byte,
 * the length and then the body through readFull, which waits in short polls so that a deadline or
 * the stop flag can end it. WritePacket joins the same three parts in one buffer and sends that.
 * Nothing is kept between calls, so after a read that failed inside a packet the socket is out of
 * step and cannot be read further.
 */
#include "support/mqtt_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tervano::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 20;
// Once a packet has started, the rest must follow within this.
constexpr auto kRestOfPacket = std::chrono::seconds(5);

bool readFull(int fd, uint8_t* buf, size_t n, Clock::time_point by, const std::atomic<bool>* stop) {
  size_t got = 0;
  while (got < n) {
    if ((stop != nullptr && *stop) || Clock::now() >= by) return false;
    pollfd p{fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, kPollMs);
    if (pr < 0) return false;
    if (pr == 0) continue;
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::optional<Packet> ReadPacket(int fd, Clock::time_point firstByteBy, const std::atomic<bool>* stop) {
  Packet p;
  if (!readFull(fd, &p.head, 1, firstByteBy, stop)) return std::nullopt;
  // A fresh deadline, so a packet that starts just before firstByteBy still gets its full time.
  const auto by = Clock::now() + kRestOfPacket;
  size_t len = 0;
  // Seven bits a byte, lowest group first, high bit set while more follow: C1 02 gives 65 + (2 <<
  // 7) = 321. A fifth byte is refused.
  for (int shift = 0;; shift += 7) {
    uint8_t b = 0;
    if (shift > 21 || !readFull(fd, &b, 1, by, stop)) return std::nullopt;
    len |= size_t(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  p.body.resize(len);
  if (len > 0 && !readFull(fd, p.body.data(), len, by, stop)) return std::nullopt;
  return p;
}

bool WritePacket(int fd, uint8_t head, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out{head};
  size_t len = body.size();
  // Runs at least once, since an empty body still needs its one zero length byte.
  do {
    uint8_t b = len & 0x7F;
    len >>= 7;
    if (len > 0) b |= 0x80;
    out.push_back(b);
  } while (len > 0);
  out.insert(out.end(), body.begin(), body.end());
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the whole test
    // process.
    const ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v & 0xFF));
}

void PutString(std::vector<uint8_t>& out, std::string_view s) {
  PutU16(out, uint16_t(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

int DialLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tervano::testing
