// The decoded answers of the device commands. Built once by the commands, then shared read-only.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trelbus/packet.h"

namespace tervano::trelbus {

struct Discover {
  uint8_t Version = 0;
  uint32_t Serial = 0;
  uint8_t Class = 0;
};

struct DescriptionBootloader {
  uint16_t SwNumber = 0;
  uint16_t SwMinor = 0;
  uint16_t SwMajor = 0;
  std::string Desc;
  bool operator==(const DescriptionBootloader&) const = default;
};

struct Description {
  uint16_t SwMinor = 0;
  uint16_t SwMajor = 0;
  uint16_t PrintNumber = 0;
  uint16_t SwNumber = 0;
  uint8_t HwConfig = 0;
  uint16_t ProdData = 0;
  std::string SwDesc;
  // The only entry this program understands is "Bootloader"; the dictionary holds nothing else.
  std::optional<DescriptionBootloader> Bootloader;
};

struct DispAccuracy {
  uint8_t Digits = 0;
  uint8_t Mode = 0;
  std::string Fmt;  // "%0.<d>f", "%0.<d>e" or "%g"
  bool operator==(const DispAccuracy&) const = default;
};

struct CapabilitiesClass2Channel {
  std::string Short;
  std::string Name;
  std::string Unit;
  DispAccuracy Disp;  // JSON key "disp_accuracy"
  bool operator==(const CapabilitiesClass2Channel&) const = default;
};

struct CapabilitiesClass2 {
  uint8_t Version = 0;
  uint8_t Extension = 0;
  uint8_t NumberOfChannels = 0;
  uint16_t LeadTime = 0;
  uint16_t ConversionTime = 0;  // ms
  uint16_t PauseTime = 0;       // ms
  float IdleCurrent = 0;
  float CycleCurrentWarm = 0;
  float CycleCurrentCold = 0;
  std::string Name;
  std::map<uint8_t, CapabilitiesClass2Channel> Channels;  // index 0 .. n-1
  bool operator==(const CapabilitiesClass2&) const = default;
};

struct CapabilitiesClass {
  std::optional<Bytes> Hash;  // 4 bytes, or none when the first answer was shorter
  uint8_t Class = 0;
  // For class 2 the decoded CapabilitiesClass2; other classes are never built by this program.
  std::optional<CapabilitiesClass2> Value;
  uint8_t ExtClass = 0;  // never filled; "ext_value" is always null

  const CapabilitiesClass2* GetCapabilitiesClass2() const { return Value ? &*Value : nullptr; }
};

struct ReadCurrentData {
  uint8_t Counter = 0;  // 0..15
  uint8_t Flags = 0;    // 0..15
  std::vector<float> Value;
  // "0011 (ConversionActive|WarningError)", or the binary text alone when no flag is set.
  std::string FlagsStr() const;
};

struct ReadNewDataSample {
  uint16_t Ts = 0;
  std::vector<float> Value;
};

struct ReadNewData {
  WallTime Time{};  // when the request was written
  uint32_t Ts = 0;  // device tick counter (32 000 per second) at the answer
  std::vector<ReadNewDataSample> Data;
};

}  // namespace tervano::trelbus
