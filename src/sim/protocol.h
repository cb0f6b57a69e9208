// The device side of the bus wire, written independently of the host's packet code so that the
// simulator checks it rather than mirrors it: request decoding, answer framing, a little-endian
// writer for answer payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sim/device_spec.h"

namespace tervano::sim {

using Bytes = std::vector<uint8_t>;

namespace cmd {
inline constexpr int kDiscover = 1;
inline constexpr int kDescription = 4;
inline constexpr int kCapabilities = 5;
inline constexpr int kReadCurrentData = 9;
inline constexpr int kReadNewData = 10;
inline constexpr int kTrigger = 12;
}  // namespace cmd

namespace status {
inline constexpr uint8_t kOk = 0;
inline constexpr uint8_t kNotReady = 5;
inline constexpr uint8_t kCmdError = 13;
inline constexpr uint8_t kPkgError = 14;
inline constexpr bool isOk(uint8_t code) { return (code & 0x0F) <= 2; }
}  // namespace status

// The only bus address the devices answer on.
inline constexpr uint8_t kBusAddress = 1;

// Request control byte: bits 0-4 command, bit 5 payload follows, bits 6-7 sequence number.
inline constexpr uint8_t kCtlCmdMask = 0x1F;
inline constexpr uint8_t kCtlPayload = 0x20;
inline constexpr int kCtlSeqShift = 6;
// Answer byte 1: bits 0-3 status, bit 4 more data, bit 5 payload present, bits 6-7 sequence.
inline constexpr uint8_t kAnsStatusMask = 0x0F;
inline constexpr uint8_t kAnsMoreData = 0x10;
inline constexpr uint8_t kAnsPayload = 0x20;

struct Request {
  uint8_t addr = 0;
  int cmd = 0;
  uint8_t seq = 0;
  Bytes payload;
};

// nullopt for fewer than 2 bytes or a length byte that promises more than the report holds.
std::optional<Request> decodeRequest(std::span<const uint8_t> report);

// One 64-byte input report: address, status | seq, length, payload, a check byte, zero filler.
// The payload must fit (at most kMaxPayload bytes).
Bytes encodeAnswer(uint8_t statusBits, uint8_t seq, std::span<const uint8_t> payload);

// Little-endian payload writer.
class Writer {
 public:
  Writer& u8(uint8_t v);
  Writer& u16(uint16_t v);
  Writer& u32(uint32_t v);
  Writer& f32(float v);
  // One length byte (the text is cut at 255 bytes), then the bytes.
  Writer& pstring(std::string_view s);
  Writer& bytes(std::span<const uint8_t> b);
  const Bytes& data() const { return b_; }
  Bytes take() { return std::move(b_); }

 private:
  Bytes b_;
};

}  // namespace tervano::sim
