/*
 * Turns raw reports into requests and answers into fixed-size reports, and builds answer payloads.
 * decodeRequest checks the claimed length before it copies anything, and encodeAnswer starts from
 * a zeroed report so that the unused tail is filler. Writer appends to one buffer, and its
 * appending methods return the writer so that calls can be chained.
 */
#include "sim/protocol.h"

#include <bit>
#include <cstring>

namespace tervano::sim {

static_assert(kMaxPayload == 61 && kMaxChunk == 59);
static_assert(kMaxChannels == 13);

std::optional<Request> decodeRequest(std::span<const uint8_t> report) {
  if (report.size() < 2) return std::nullopt;
  Request r;
  r.addr = report[0];
  r.cmd = report[1] & kCtlCmdMask;
  r.seq = report[1] >> kCtlSeqShift;
  // Without the payload bit the bytes after the control byte are ignored.
  if (report[1] & kCtlPayload) {
    if (report.size() < 3) return std::nullopt;
    const size_t n = report[2];
    // A length byte of 10 needs at least 13 bytes; bytes beyond those are left out of the payload.
    if (report.size() < 3 + n) return std::nullopt;
    r.payload.assign(report.begin() + 3, report.begin() + 3 + static_cast<std::ptrdiff_t>(n));
  }
  return r;
}

Bytes encodeAnswer(uint8_t statusBits, uint8_t seq, std::span<const uint8_t> payload) {
  Bytes report(kReportSize, 0);
  const size_t n = payload.size() < kMaxPayload ? payload.size() : kMaxPayload;
  report[0] = kBusAddress;
  report[1] = static_cast<uint8_t>((statusBits & (kAnsStatusMask | kAnsMoreData)) | (n ? kAnsPayload : 0) |
                                   ((seq & 3) << 6));
  report[2] = static_cast<uint8_t>(n);
  if (n) std::memcpy(report.data() + 3, payload.data(), n);
  // The check byte is a plain XOR: the host never verifies it, but it shows in its frame dumps.
  if (3 + n < kReportSize) {
    // A 61-byte payload fills the report (3 + 61 = 64) and leaves no room for the check byte.
    uint8_t x = 0;
    for (size_t i = 0; i < 3 + n; ++i) x ^= report[i];
    report[3 + n] = x;
  }
  return report;
}

Writer& Writer::u8(uint8_t v) {
  b_.push_back(v);
  return *this;
}
Writer& Writer::u16(uint16_t v) {
  // Low byte first: 0x1234 is appended as 0x34, 0x12.
  b_.push_back(static_cast<uint8_t>(v));
  b_.push_back(static_cast<uint8_t>(v >> 8));
  return *this;
}
Writer& Writer::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
Writer& Writer::f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
Writer& Writer::pstring(std::string_view s) {
  const size_t n = s.size() < 255 ? s.size() : 255;
  b_.push_back(static_cast<uint8_t>(n));
  b_.insert(b_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  return *this;
}
Writer& Writer::bytes(std::span<const uint8_t> b) {
  b_.insert(b_.end(), b.begin(), b.end());
  return *this;
}

}  // namespace tervano::sim
