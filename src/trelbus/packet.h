// The two packets of the device bus: a request (TrelTxPkg) and an answer (TrelRxPkg), their wire
// layout and their one-line text forms, which the transport logs for every frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tervano::trelbus {

using WallTime = std::chrono::system_clock::time_point;
using Bytes = std::vector<uint8_t>;

// Request. Wire: addr, control (bits 0-4 cmd, bit 5 payload follows, bits 6-7 seq), [len, payload].
struct TrelTxPkg {
  uint8_t Addr = 1;
  uint8_t Cmd = 0;
  Bytes Data;
  uint8_t Seq = 0;
  uint8_t crc = 0;  // never computed; shows only in the text form
  WallTime Ts{};    // set by the transport right after the write

  Bytes Pack() const;
  std::string String() const;
};

// Answer. Status keeps the low 5 bits of byte 1: the status code and the more-data flag (bit 4).
struct TrelRxPkg {
  uint8_t Addr = 0;
  uint8_t Status = 0;
  Bytes Data;
  uint8_t Seq = 0;
  uint8_t crc = 0;  // the byte after the payload when present; never verified
  WallTime Ts{};    // set by the transport when the answer was parsed

  bool IsOk() const;
  bool MoreDataAvailable() const;
  std::string String() const;
};

// nullopt when the bytes do not form an answer (fewer than 2 bytes, or a length byte that
// promises more payload than arrived).
std::optional<TrelRxPkg> RxPkgFromData(std::span<const uint8_t> data);

}  // namespace tervano::trelbus
