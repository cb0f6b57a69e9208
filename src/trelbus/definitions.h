// The device bus's numbers and their names: command codes, answer status codes, and the lookups
// the packet text forms use. The tables are constant data, so every thread may read them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tervano::trelbus {

// Command codes. The program sends Discover, Description, Capabilities, ReadCurrentData,
// ReadNewData and Trigger; the other codes only have names for the debug log.
namespace cmd {
inline constexpr uint8_t Discover = 1;
inline constexpr uint8_t AssignAddress = 2;
inline constexpr uint8_t Status = 3;
inline constexpr uint8_t Description = 4;
inline constexpr uint8_t Capabilities = 5;
inline constexpr uint8_t Version = 6;
inline constexpr uint8_t Reset = 7;
inline constexpr uint8_t Settings = 8;
inline constexpr uint8_t ReadCurrentData = 9;
inline constexpr uint8_t ReadNewData = 10;
inline constexpr uint8_t ReadLastData = 11;
inline constexpr uint8_t Trigger = 12;
inline constexpr uint8_t Bootloader = 13;
inline constexpr uint8_t UserConfig = 17;
}  // namespace cmd

// The address of every request this program sends.
inline constexpr uint8_t kDeviceAddr = 1;

// Bits of an answer's status (the low 5 bits of its control byte).
inline constexpr uint8_t kStatusCodeMask = 0x0F;
inline constexpr uint8_t kStatusMoreData = 0x10;

// Status codes (bits 0 to 3 of the status).
namespace status {
inline constexpr uint8_t Ok = 0;
inline constexpr uint8_t OkPor = 1;
inline constexpr uint8_t OkWe = 2;
inline constexpr uint8_t NotReady = 5;
inline constexpr uint8_t CmdError = 13;
inline constexpr uint8_t PkgError = 14;
inline constexpr uint8_t CrcError = 15;
}  // namespace status

// The command's name; empty for a code without one.
std::string_view CommandName(uint8_t code);

// The name of a status code (bits 0 to 3 only); empty for a code without one.
std::string_view StatusCodeName(uint8_t code);

// The name of a whole status value: the code's name, with " More data" when bit 4 is set.
std::string StatusName(uint8_t status);

// True for the status codes 0, 1 and 2, whatever the more-data flag.
constexpr bool StatusIsOk(uint8_t status) { return (status & kStatusCodeMask) <= status::OkWe; }

}  // namespace tervano::trelbus
