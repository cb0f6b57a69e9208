// What one simulated measuring device is: its USB identity, what it answers to Discover,
// Description and Capabilities, its channels with their value generators, and its timing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sim/value_generator.h"

namespace tervano::sim {

using Millis = std::chrono::milliseconds;

// The USB identity the listener looks for.
inline constexpr uint16_t kVendorId = 0x0483;
inline constexpr uint16_t kProductId = 0xA364;
inline constexpr const char* kProductString = "Qn9";

// An input report is 64 bytes: address, status, length byte, then at most 61 payload bytes.
inline constexpr size_t kReportSize = 64;
inline constexpr size_t kMaxPayload = kReportSize - 3;
// A chunk answer spends 2 payload bytes on the remaining count.
inline constexpr size_t kMaxChunk = kMaxPayload - 2;
// ReadNewData needs its 4-byte tick counter plus one 2 + 4n byte record in one report, which
// caps the channel count at 13 (ReadCurrentData alone would allow 15).
inline constexpr size_t kMaxChannels = (kMaxPayload - 4 - 2) / 4;
// A hostile device may describe as many channels as the one-byte channel count holds; its
// measurement answers then carry only the values that fit a report (see DeviceEmulator).
inline constexpr size_t kMaxHostileChannels = 255;
// Values after the ReadCurrentData head byte.
inline constexpr size_t kMaxCurrentValues = (kMaxPayload - 1) / 4;
// The chunked fetches address their blocks with a 16-bit offset and remaining count.
inline constexpr size_t kMaxBlockSize = 0xFFFF;

struct ChannelSpec {
  std::string shortName;  // "T"
  std::string name;       // "Temperature"
  std::string unit;       // "°C"
  // "%0.<d>f", "%0.<d>e" (d 0..7) or "%g": the display-accuracy byte the device reports.
  std::string format = "%g";
  ValueGenerator value = ValueGenerator::constant(0);
};

struct BootloaderSpec {
  uint16_t swNumber = 7;
  uint16_t swMinor = 2;
  uint16_t swMajor = 1;
  std::string desc = "sim boot";
};

struct DeviceSpec {
  uint32_t serial = 1;
  // Allows more channels than a measurement answer can carry (up to kMaxHostileChannels).
  bool hostile = false;
  // Capability name; the simulator puts "SIM " in front unless it already starts with "SIM",
  // so that nobody takes demo data for a measurement.
  std::string name = "SIM Device";
  std::vector<ChannelSpec> channels;

  // USB identity. The product string differs from "Qn9" only on purpose (a foreign device).
  uint16_t vendorId = kVendorId;
  uint16_t productId = kProductId;
  uint16_t releaseNumber = 0x0100;
  std::string product = kProductString;
  std::string manufacturer = "Tervano Simulator";
  std::string usbSerial;  // empty: "SIM" followed by the serial in decimal

  // Discover.
  uint8_t version = 1;
  uint8_t capClass = 2;

  // Description.
  uint16_t swMajor = 1;
  uint16_t swMinor = 0;
  uint16_t printNumber = 1;
  uint16_t swNumber = 4200;
  uint8_t hwConfig = 0;
  uint16_t prodData = 0x2024;
  std::string swDesc = "simulated";
  std::optional<BootloaderSpec> bootloader = BootloaderSpec{};

  // Capabilities (class 2).
  uint8_t capVersion = 1;
  uint8_t extension = 0;
  Millis leadTime{10};
  Millis conversionTime{250};
  Millis pauseTime{500};
  float idleCurrent = 0.002f;
  float cycleCurrentWarm = 0.015f;
  float cycleCurrentCold = 0.018f;

  // Timing and buffering.
  Millis latency{1};  // a full-speed device answers within about a millisecond
  // On top of the latency, each answer comes a random 0..jitter later (to the microsecond,
  // replayed from the serial). Latency 0 without jitter: the answer is there as the write ends.
  Millis jitter{0};
  size_t chunkSize = 32;        // block bytes per chunk answer, 1..kMaxChunk
  Millis sampleInterval{100};   // how often the device buffers a sample for ReadNewData
  size_t bufferCapacity = 512;  // samples the device keeps; the oldest go first
  uint32_t tickStart = 0;       // tick counter at power-on (32000 ticks per second)

  // The text the device reports as its capability name.
  std::string displayName() const;
  size_t maxChannels() const { return hostile ? kMaxHostileChannels : kMaxChannels; }
  std::string usbSerialString() const;
  // Empty when this device can be simulated; otherwise what is wrong with it.
  Error validate() const;
};

// The display-accuracy byte for a channel format: bits 0-2 digits, bits 3-4 mode
// (1 fixed, 2 exponent, 0 general). Fails for any other format.
Result<uint8_t> dispAccuracyByte(const std::string& format);

}  // namespace tervano::sim
