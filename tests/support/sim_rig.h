// Test helpers: raw request reports in, decoded answer reports out, straight at the HID seam.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace tervano::sim::test {

using Bytes = std::vector<uint8_t>;

// A request as the host packs it: address 1, control byte, and the payload with its length.
inline Bytes request(uint8_t cmd, uint8_t seq, const Bytes& payload = {}) {
  // With cmd 3, seq 2 and a payload the control byte is 0x03 | 0x80 | 0x20 = 0xA3. cmd must stay
  // below 0x20 to keep out of the other fields; of seq only the low two bits survive, so 5 is sent
  // as 1.
  Bytes b{1, static_cast<uint8_t>(cmd | seq << 6 | (payload.empty() ? 0 : 0x20))};
  // Without a payload there is no length byte either, and the request is just two bytes.
  if (!payload.empty()) {
    b.push_back(static_cast<uint8_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
  }
  return b;
}

// After a failed or too short read, status and seq keep their zeros, so look at length before
// taking status 0 for an answer.
struct Answer {
  int length = 0;  // what the read returned
  Bytes raw;
  uint8_t status = 0;  // code and more-data flag
  uint8_t seq = 0;
  Bytes payload;
};

inline Answer decode(const uint8_t* buf, int n) {
  Answer a;
  a.length = n;
  if (n <= 0) return a;
  a.raw.assign(buf, buf + n);
  if (n >= 3) {
    a.status = buf[1] & 0x1F;
    a.seq = buf[1] >> 6;
    // A payload longer than the report is not taken: with n = 64 and a length byte of 62, 3 + 62
    // is over 64 and payload stays empty, while status and seq are set.
    if (3 + buf[2] <= n) a.payload.assign(buf + 3, buf + 3 + buf[2]);
  }
  return a;
}

// Low byte first: 34 12 reads as 0x1234. The index is not checked, so the caller must know that
// the bytes are there.
inline uint16_t u16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
inline uint32_t u32(const Bytes& b, size_t at) {
  return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16;
}
inline float f32(const Bytes& b, size_t at) {
  const uint32_t v = u32(b, at);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

// One opened simulated device.
struct Rig {
  Simulator sim;
  DeviceId id = 0;
  usb::HidHandle* h = nullptr;

  // A failed expectation does not end the test. h stays null when plugging or opening fails, and
  // the destructor then skips the close.
  explicit Rig(DeviceSpec spec) {
    auto r = sim.plug(std::move(spec));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().msg);
    if (!r) return;
    id = *r;
    h = sim.open(*sim.pathOf(id));
    EXPECT_NE(h, nullptr) << sim.error(nullptr);
  }
  ~Rig() {
    if (h) sim.close(h);
  }

  Answer read(int ms = 1000) {
    uint8_t buf[64];
    const int n = sim.readTimeout(h, buf, sizeof buf, ms);
    return decode(buf, n);
  }
  Answer exchange(const Bytes& req, int ms = 1000) {
    EXPECT_EQ(sim.write(h, req.data(), req.size()), static_cast<int>(req.size()));
    return read(ms);
  }
  // A whole block fetched the way the host does: prefix + 16-bit offset, R then data.
  Bytes fetch(uint8_t cmd, const Bytes& prefix, int* chunks = nullptr) {
    Bytes block;
    uint16_t offset = 0;
    // The bound ends a fetch whose answers bring no data and so never move the offset.
    for (int i = 0; i < 200; ++i) {
      Bytes p = prefix;
      p.push_back(static_cast<uint8_t>(offset));
      p.push_back(static_cast<uint8_t>(offset >> 8));
      const Answer a = exchange(request(cmd, 0, p));
      if (chunks) *chunks = i + 1;
      // An error status or a short answer returns what was gathered so far without failing the
      // test; the caller has to check the size. chunks counts this exchange too.
      if (a.status != 0 || a.payload.size() < 2) return block;
      // Counted from the offset asked for, this chunk included. A block of 100 bytes in chunks of
      // 59 goes: remaining 100, got 59, next offset 59; remaining 41, got 41, done.
      const uint16_t remaining = u16(a.payload, 0);
      block.insert(block.end(), a.payload.begin() + 2, a.payload.end());
      const size_t got = a.payload.size() - 2;
      if (got >= remaining) return block;
      offset = static_cast<uint16_t>(offset + got);
    }
    ADD_FAILURE() << "fetch did not end";
    return block;
  }
};

inline DeviceSpec twoChannelSpec(uint32_t serial = 4711) {
  DeviceSpec s;
  s.serial = serial;
  s.name = "Thermo";
  s.channels = {
      {"T", "Temperature", "°C", "%0.2f", ValueGenerator::constant(21.5)},
      {"RH", "Humidity", "%", "%0.1e", ValueGenerator::constant(-3)},
  };
  return s;
}

}  // namespace tervano::sim::test
