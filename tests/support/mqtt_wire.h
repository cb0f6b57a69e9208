// MQTT 3.1.1 control packets on a plain socket, for the test peers (a subscriber and a listener
// that inspects CONNECT): written apart from the client library under test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tervano::testing {

struct Packet {
  uint8_t head = 0;  // type in the high nibble, flags in the low one
  std::vector<uint8_t> body;

  int type() const { return head >> 4; }
};

inline constexpr int kConnect = 1, kConnack = 2, kPublish = 3, kSubscribe = 8, kSuback = 9, kPingreq = 12,
                     kPingresp = 13, kDisconnect = 14;

// Waits until `firstByteBy` for a packet to start (nullopt when none does, or `stop` is set), then
// reads the whole packet. nullopt too when the peer closes or the socket fails.
std::optional<Packet> ReadPacket(int fd, std::chrono::steady_clock::time_point firstByteBy,
                                 const std::atomic<bool>* stop = nullptr);
// The packet with its remaining-length field, written whole; false on a write error.
bool WritePacket(int fd, uint8_t head, const std::vector<uint8_t>& body);

// A two-byte big-endian length and the bytes.
void PutString(std::vector<uint8_t>& out, std::string_view s);
void PutU16(std::vector<uint8_t>& out, uint16_t v);

// A TCP connection to 127.0.0.1:port; -1 on failure.
int DialLoopback(int port);

}  // namespace tervano::testing
