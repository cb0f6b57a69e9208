#include "trelbus/trelbus.h"

#include "base/strfmt.h"
#include "trelbus/definitions.h"

namespace tervano::trelbus {
namespace {

constexpr uint8_t kSeqModulo = 4;    // two bits of the control byte
constexpr size_t kMaxPayload = 255;  // the payload length travels in one byte
// The chunk offset is 16-bit: beyond this much data a further request would wrap around to the
// start of the block, so a device that keeps announcing more is not asked again.
constexpr size_t kMaxBlockLen = 65536;
constexpr size_t kChunkHeaderLen = 2;  // remaining count R, 16-bit LE

}  // namespace

std::shared_ptr<Trelbus> Trelbus::CreateTrelbus(std::shared_ptr<Bus> bus) {
  std::shared_ptr<Trelbus> link(new Trelbus(std::move(bus)));
  // The transport keeps the callback; a weak reference stops it from keeping the link alive,
  // since the link holds the transport.
  std::weak_ptr<Trelbus> weak = link;
  link->bus_->OnClose([weak] {
    if (auto l = weak.lock()) l->onBusClose();
  });
  link->bus_->Open();
  return link;
}

std::string Trelbus::Path() const { return bus_->Path(); }

void Trelbus::Disconnect() { bus_->Close(); }

bool Trelbus::IsConnected() const { return bus_->IsOpen(); }

// Runs on the transport's worker, once; the one-entry queue is empty then, so this never waits.
void Trelbus::onBusClose() { Disconnected.trySend(true); }

std::string Trelbus::String() const {
  return strprintf("{%s %d %s}", bus_->Path().c_str(), seqNb_, bus_->IsOpen() ? "true" : "false");
}

uint8_t Trelbus::getSeqNb() {
  seqNb_ = static_cast<uint8_t>((seqNb_ + 1) % kSeqModulo);
  return seqNb_;
}

Result<TrelRxPkg> Trelbus::busTransfer(TrelTxPkg& req) {
  if (req.Data.size() > kMaxPayload) return Failure{"payload too long"};
  return bus_->Transfer(req);
}

Result<TrelRxPkg> Trelbus::transferKeepTs(TrelTxPkg& req) {
  req.Seq = getSeqNb();
  return busTransfer(req);
}

Result<TrelRxPkg> Trelbus::transfer(TrelTxPkg req) { return transferKeepTs(req); }

Result<Bytes> Trelbus::transferMultiple(uint8_t cmdCode, const Bytes& prefix, uint16_t offset,
                                        const Bytes& suffix) {
  Bytes block;
  for (;;) {
    TrelTxPkg req;
    req.Addr = kDeviceAddr;
    req.Cmd = cmdCode;
    req.Seq = 0;  // chunks are not numbered
    req.Data = prefix;
    req.Data.push_back(static_cast<uint8_t>(offset));
    req.Data.push_back(static_cast<uint8_t>(offset >> 8));
    req.Data.insert(req.Data.end(), suffix.begin(), suffix.end());

    auto ans = busTransfer(req);
    if (!ans) return ans.error();
    // A refusal ends the block where it is; so does an answer too short to carry the count.
    if (!ans->IsOk() || ans->Data.size() < kChunkHeaderLen) return block;

    const Bytes& d = ans->Data;
    const size_t remaining = d[0] | (d[1] << 8);
    const size_t got = d.size() - kChunkHeaderLen;
    block.insert(block.end(), d.begin() + kChunkHeaderLen, d.end());
    if (got >= remaining) return block;
    // A device announcing more but sending nothing would be asked for the same offset forever.
    if (got == 0 || block.size() >= kMaxBlockLen) return block;
    offset = static_cast<uint16_t>(offset + got);
  }
}

}  // namespace tervano::trelbus
