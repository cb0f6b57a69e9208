// FakeDevice: the answers of one scripted measuring device on a FakeBus, built from records so
// that a test states the device and not its bytes. Chunked fetches are answered in one piece.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "support/fake_bus.h"
#include "trelbus/records.h"

namespace tervano::treldevice::fake {

using trelbus::Bytes;
using trelbus::fake::answer;
using trelbus::fake::chunk;

// Low byte first: 300 becomes 2C 01.
inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
// Sends the float's bit pattern, not a converted number: 0.5f is 0x3F000000 and goes out as 00 00
// 00 3F.
inline void putFloat(Bytes& b, float f) {
  uint32_t v;
  std::memcpy(&v, &f, sizeof v);
  put32(b, v);
}
// The one-byte length counts bytes, not characters, so a text may have at most 255 of them.
inline void putText(Bytes& b, const std::string& s) {
  b.push_back(static_cast<uint8_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// Usable directly as a FakeBus handler. A handler made from it by value holds a copy, so set the
// fields first; later changes to the original don't reach the bus.
struct FakeDevice {
  uint32_t serial = 0x80000005;
  uint8_t capClass = 2;
  Bytes hash = {0xDE, 0xAD, 0xBE, 0xEF};
  uint16_t swMinor = 4, swMajor = 1, printNumber = 7, swNumber = 300, prodData = 513;
  uint8_t hwConfig = 9;
  std::string swDesc = "beta";
  Bytes dict;  // compact dictionary after the description text
  uint16_t leadTime = 10, conversionTime = 250, pauseTime = 750;
  float idle = 0.5f, warm = 1.25f, cold = 3e-7f;
  std::string name = "KVO-T2";
  struct Channel {
    std::string shortName, name, unit;
    uint8_t disp;
  };
  std::vector<Channel> channels = {{"T", "Temp", "\u00b0C", 0x0A}, {"H", "Hum", "%", 0x13}};

  // The minor version precedes the major one: the defaults 4 and 1 give 04 00 01 00. The
  // dictionary follows the text without a length of its own.
  Bytes descriptionBlock() const {
    Bytes b{0};
    put16(b, swMinor);
    put16(b, swMajor);
    put16(b, printNumber);
    put16(b, swNumber);
    b.push_back(hwConfig);
    put16(b, prodData);
    putText(b, swDesc);
    b.insert(b.end(), dict.begin(), dict.end());
    return b;
  }

  // Channel data is laid out by column, not by channel: all short names, then all names, units and
  // display bytes. The defaults put "T" and "H" before "Temp" and "Hum". The third byte gives the
  // channel count that a reader needs to split the columns.
  Bytes capabilityBlock() const {
    Bytes b{3, 0, static_cast<uint8_t>(channels.size())};
    put16(b, leadTime);
    put16(b, conversionTime);
    put16(b, pauseTime);
    putFloat(b, idle);
    putFloat(b, warm);
    putFloat(b, cold);
    putText(b, name);
    for (const auto& c : channels) putText(b, c.shortName);
    for (const auto& c : channels) putText(b, c.name);
    for (const auto& c : channels) putText(b, c.unit);
    for (const auto& c : channels) b.push_back(c.disp);
    return b;
  }

  // Answers Discover, Description and Capabilities; anything else times out.
  Result<trelbus::TrelRxPkg> operator()(const trelbus::TrelTxPkg& req) const {
    // prefixLen is the number of request bytes before the 16-bit little-endian offset, so the
    // request must hold at least prefixLen + 2 bytes. An offset at or past the end is clamped and
    // yields a remaining count of 0 with no data.
    const auto fetch = [&](const Bytes& block, std::size_t prefixLen) -> Result<trelbus::TrelRxPkg> {
      const std::size_t off = req.Data[prefixLen] | req.Data[prefixLen + 1] << 8;
      const Bytes rest(block.begin() + static_cast<long>(std::min(off, block.size())), block.end());
      return chunk(static_cast<uint16_t>(rest.size()), rest);
    };
    switch (req.Cmd) {
      case 1: {
        // The default device answers 01, then the serial as 05 00 00 80, then 02.
        Bytes p{1};
        put32(p, serial);
        p.push_back(capClass);
        return answer(0, p);
      }
      case 4:
        return fetch(descriptionBlock(), 1);
      case 5:
        // The request's length selects the answer: a single byte gets the hash, a longer request
        // carries an offset and fetches the block.
        if (req.Data.size() == 1) return answer(0, hash);
        return fetch(capabilityBlock(), 2);
      default:
        return Failure{"rx timeout"};
    }
  }
};

}  // namespace tervano::treldevice::fake
