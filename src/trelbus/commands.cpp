// The device commands of the link and the decoding of their answers.
#include <string>

#include "base/strfmt.h"
#include "trelbus/definitions.h"
#include "trelbus/reader.h"
#include "trelbus/trelbus.h"

namespace tervano::trelbus {
namespace {

constexpr uint8_t kReadCurrentDataLatest = 0x01;  // payload of ReadCurrentData(false)
constexpr uint8_t kCapabilitiesHashRequest = 0x01;
const Bytes kCapabilitiesBlockPrefix = {0x02, 0x01};
const Bytes kDescriptionBlockPrefix = {0x00};
constexpr size_t kCapabilitiesHashLen = 4;
constexpr uint8_t kDictKeyBootloader = 1;
constexpr uint8_t kCapabilityClass2 = 2;

constexpr size_t kFloatLen = 4;
constexpr size_t kNewDataTsLen = 4;
constexpr size_t kSampleTsLen = 2;

TrelTxPkg request(uint8_t cmdCode, Bytes payload = {}) {
  TrelTxPkg req;
  req.Addr = kDeviceAddr;
  req.Cmd = cmdCode;
  req.Data = std::move(payload);
  return req;
}

// "<what>: <failure>", the reason a set-up command gives.
Failure because(const char* what, const Failure& f) {
  return Failure{strprintf("%s: %s", what, f.msg.c_str())};
}

Failure incompleteBlock(const char* what, const Bytes& block) {
  return Failure{strprintf("%s: incomplete block (%zu bytes)", what, block.size())};
}

Failure statusError(uint8_t cmdCode, const TrelRxPkg& ans) {
  return Failure{strprintf("%s: answer status %d (%s)", std::string(CommandName(cmdCode)).c_str(), ans.Status,
                           StatusName(ans.Status).c_str())};
}

// Bits 0-2 digits, bits 3-4 mode; bits 5-7 carry nothing.
DispAccuracy decodeDispAccuracy(uint8_t b) {
  DispAccuracy d;
  d.Digits = b & 0x07;
  d.Mode = (b >> 3) & 0x03;
  switch (d.Mode) {
    case 1:
      d.Fmt = strprintf("%%0.%df", d.Digits);
      break;
    case 2:
      d.Fmt = strprintf("%%0.%de", d.Digits);
      break;
    default:
      d.Fmt = "%g";
  }
  return d;
}

// Stores a successful read in `out`; false on a failed one.
template <class T, class U>
bool take(Result<U> read, T& out) {
  if (!read) return false;
  out = std::move(*read);
  return true;
}

std::optional<CapabilitiesClass2> decodeCapabilitiesClass2(const Bytes& block) {
  Reader r(block);
  CapabilitiesClass2 c;
  if (!take(r.ReadUint8(), c.Version) || !take(r.ReadUint8(), c.Extension) ||
      !take(r.ReadUint8(), c.NumberOfChannels) || !take(r.ReadUint16(), c.LeadTime) ||
      !take(r.ReadUint16(), c.ConversionTime) || !take(r.ReadUint16(), c.PauseTime) ||
      !take(r.ReadFloat32(), c.IdleCurrent) || !take(r.ReadFloat32(), c.CycleCurrentWarm) ||
      !take(r.ReadFloat32(), c.CycleCurrentCold) || !take(r.ReadPString(), c.Name))
    return std::nullopt;
  const unsigned n = c.NumberOfChannels;
  for (unsigned i = 0; i < n; ++i) c.Channels[static_cast<uint8_t>(i)];
  // The block holds the channels field by field: all short names, then all names, all units and
  // all display bytes.
  for (auto& [i, ch] : c.Channels)
    if (!take(r.ReadPString(), ch.Short)) return std::nullopt;
  for (auto& [i, ch] : c.Channels)
    if (!take(r.ReadPString(), ch.Name)) return std::nullopt;
  for (auto& [i, ch] : c.Channels)
    if (!take(r.ReadPString(), ch.Unit)) return std::nullopt;
  for (auto& [i, ch] : c.Channels) {
    uint8_t b = 0;
    if (!take(r.ReadUint8(), b)) return std::nullopt;
    ch.Disp = decodeDispAccuracy(b);
  }
  return c;
}

std::optional<trelbus::Description> decodeDescription(const Bytes& block) {
  Reader r(block);
  trelbus::Description d;
  (void)r.ReadByte();  // not interpreted; on an empty block the next read fails
  if (!take(r.ReadUint16(), d.SwMinor) || !take(r.ReadUint16(), d.SwMajor) ||
      !take(r.ReadUint16(), d.PrintNumber) || !take(r.ReadUint16(), d.SwNumber) ||
      !take(r.ReadUint8(), d.HwConfig) || !take(r.ReadUint16(), d.ProdData) ||
      !take(r.ReadPString(), d.SwDesc))
    return std::nullopt;

  DictHandlers handlers;
  // Read from the start of the value whatever its size class; a short value stores nothing.
  handlers[kDictKeyBootloader] = [&d](Reader& v) {
    DescriptionBootloader b;
    if (take(v.ReadUint16(), b.SwNumber) && take(v.ReadUint16(), b.SwMinor) &&
        take(v.ReadUint16(), b.SwMajor) && take(v.ReadPString(), b.Desc))
      d.Bootloader = std::move(b);
  };
  r.CompactDictParser(handlers);
  return d;
}

}  // namespace

Result<trelbus::Discover> Trelbus::Discover() {
  auto ans = transfer(request(cmd::Discover));
  if (!ans) return because("Discover", ans.error());
  if (!ans->IsOk()) return statusError(cmd::Discover, *ans);
  Reader r(ans->Data);
  trelbus::Discover d;
  if (!take(r.ReadUint8(), d.Version) || !take(r.ReadUint32(), d.Serial) || !take(r.ReadUint8(), d.Class))
    return Failure{strprintf("Discover: answer of %zu bytes, 6 needed", ans->Data.size())};
  return d;
}

Result<trelbus::Description> Trelbus::Description() {
  auto block = transferMultiple(cmd::Description, kDescriptionBlockPrefix, 0, {});
  if (!block) return because("Description", block.error());
  auto d = decodeDescription(*block);
  if (!d) return incompleteBlock("Description", *block);
  return std::move(*d);
}

Result<trelbus::CapabilitiesClass> Trelbus::CapabilitiesClass(uint8_t cls) {
  auto ans = transfer(request(cmd::Capabilities, {kCapabilitiesHashRequest}));
  if (!ans) return because("CapabilitiesClass", ans.error());
  if (!ans->IsOk())
    return Failure{
        strprintf("CapabilitiesClass: answer status %d (%s)", ans->Status, StatusName(ans->Status).c_str())};
  trelbus::CapabilitiesClass caps;
  if (ans->Data.size() >= kCapabilitiesHashLen)
    caps.Hash = Bytes(ans->Data.begin(), ans->Data.begin() + kCapabilitiesHashLen);

  auto block = transferMultiple(cmd::Capabilities, kCapabilitiesBlockPrefix, 0, {});
  if (!block) return because("CapabilitiesClass", block.error());
  if (cls != kCapabilityClass2)
    return Failure{strprintf("CapabilitiesClass: class %d is not supported", cls)};
  auto value = decodeCapabilitiesClass2(*block);
  if (!value) return incompleteBlock("CapabilitiesClass", *block);
  caps.Class = kCapabilityClass2;
  caps.Value = std::move(*value);
  caps.ExtClass = 0;
  return caps;
}

Error Trelbus::Trigger() {
  auto ans = transfer(request(cmd::Trigger));
  if (!ans) return ans.error();
  if (!ans->IsOk()) return statusError(cmd::Trigger, *ans);
  return std::nullopt;
}

Result<trelbus::ReadCurrentData> Trelbus::ReadCurrentData(bool flag) {
  auto ans = transfer(request(cmd::ReadCurrentData, flag ? Bytes{} : Bytes{kReadCurrentDataLatest}));
  if (!ans) return ans.error();
  if (!ans->IsOk()) return statusError(cmd::ReadCurrentData, *ans);
  Reader r(ans->Data);
  auto head = r.ReadUint8();
  if (!head) return head.error();
  trelbus::ReadCurrentData rd;
  rd.Counter = *head & 0x0F;
  rd.Flags = *head >> 4;
  const size_t k = (ans->Data.size() - 1) / kFloatLen;
  rd.Value.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    auto v = r.ReadFloat32();
    if (!v) return v.error();
    rd.Value.push_back(*v);
  }
  return rd;
}

Result<Trelbus::NewData> Trelbus::ReadNewData(uint8_t n) {
  TrelTxPkg req = request(cmd::ReadNewData);
  auto ans = transferKeepTs(req);
  if (!ans) return ans.error();
  if (!ans->IsOk()) return statusError(cmd::ReadNewData, *ans);
  NewData out;
  out.data.Time = req.Ts;
  Reader r(ans->Data);
  auto ts = r.ReadUint32();
  if (!ts) return ts.error();
  out.data.Ts = *ts;
  const size_t len = ans->Data.size();
  const size_t recordLen = kSampleTsLen + kFloatLen * n;
  const size_t records = len < kNewDataTsLen ? 0 : (len - kNewDataTsLen) / recordLen;
  out.data.Data.reserve(records);
  for (size_t i = 0; i < records; ++i) {
    ReadNewDataSample s;
    auto sts = r.ReadUint16();
    if (!sts) return sts.error();
    s.Ts = *sts;
    s.Value.reserve(n);
    for (uint8_t j = 0; j < n; ++j) {
      auto v = r.ReadFloat32();
      if (!v) return v.error();
      s.Value.push_back(*v);
    }
    out.data.Data.push_back(std::move(s));
  }
  out.more = ans->MoreDataAvailable();
  return out;
}

std::string ReadCurrentData::FlagsStr() const {
  static constexpr const char* kFlagNames[] = {"ConversionActive", "WarningError", "Reserved1", "Reserved2"};
  std::string bits;
  for (unsigned v = Flags; v; v >>= 1) bits.insert(bits.begin(), (v & 1) ? '1' : '0');
  if (bits.size() < 4) bits.insert(0, 4 - bits.size(), '0');
  std::string names;
  for (int i = 0; i < 4; ++i)
    if (Flags & (1u << i)) names += std::string("|") + kFlagNames[i];
  if (names.empty()) return bits;
  return bits + " (" + names.substr(1) + ")";
}

}  // namespace tervano::trelbus
