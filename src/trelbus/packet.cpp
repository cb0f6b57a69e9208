#include "trelbus/packet.h"

#include <string>

#include "base/strfmt.h"
#include "trelbus/definitions.h"

namespace tervano::trelbus {
namespace {

constexpr uint8_t kCtrlPayload = 0x20;  // bit 5 of the control byte: a length byte and payload follow
constexpr int kSeqShift = 6;            // bits 6 and 7 of the control byte
constexpr size_t kHeaderLen = 3;        // address, control, length

std::string cmdField(uint8_t cmdCode) {
  return strprintf("cmd: %d (%s)", cmdCode, std::string(CommandName(cmdCode)).c_str());
}

std::string statusField(uint8_t status) {
  return strprintf("status: %d (%s)", status, StatusName(status).c_str());
}

std::string tail(uint8_t seq, const Bytes& data, uint8_t crc) {
  return strprintf(", seq: %d, len: %zu, data: %s, crc: %d", seq, data.size(), bytesString(data).c_str(),
                   crc);
}

std::string withAddr(uint8_t addr, std::string body) {
  return addr == kDeviceAddr ? body : strprintf("addr: %d, ", addr) + body;
}

}  // namespace

Bytes TrelTxPkg::Pack() const {
  Bytes out;
  out.reserve(kHeaderLen + Data.size());
  out.push_back(Addr);
  out.push_back(static_cast<uint8_t>(Cmd | (Seq << kSeqShift)));
  if (Data.empty()) return out;
  out[1] |= kCtrlPayload;
  // The link refuses longer payloads before packing; the length byte keeps the low 8 bits.
  out.push_back(static_cast<uint8_t>(Data.size()));
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

std::string TrelTxPkg::String() const { return withAddr(Addr, cmdField(Cmd) + tail(Seq, Data, crc)); }

bool TrelRxPkg::IsOk() const { return StatusIsOk(Status); }

bool TrelRxPkg::MoreDataAvailable() const { return (Status & kStatusMoreData) != 0; }

std::string TrelRxPkg::String() const { return withAddr(Addr, statusField(Status) + tail(Seq, Data, crc)); }

std::optional<TrelRxPkg> RxPkgFromData(std::span<const uint8_t> data) {
  const size_t len = data.size();
  if (len < 2) return std::nullopt;
  TrelRxPkg pkg;
  pkg.Addr = data[0];
  pkg.Status = data[1] & 0x1F;
  pkg.Seq = data[1] >> kSeqShift;
  // Whole input reports are longer than 3 bytes, so byte 2 is read as the payload length even
  // when the device leaves the payload bit clear.
  if ((data[1] & kCtrlPayload) || len > kHeaderLen) {
    if (len == 2) return std::nullopt;
    const size_t n = data[2];
    if (len < n + kHeaderLen) return std::nullopt;
    pkg.Data.assign(data.begin() + kHeaderLen, data.begin() + kHeaderLen + n);
    if (len >= n + kHeaderLen + 1) pkg.crc = data[kHeaderLen + n];
  } else if (len == kHeaderLen) {
    pkg.crc = data[2];
  }
  return pkg;
}

}  // namespace tervano::trelbus
