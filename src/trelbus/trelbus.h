// Trelbus: the host's link to one device. Numbers requests, fetches long answers in chunks and
// reports the transport's closing. Every device command is an operation of the link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/result.h"
#include "trelbus/bus.h"
#include "trelbus/records.h"

namespace tervano::trelbus {

class Trelbus {
 public:
  // Registers for the transport's close notice and opens it.
  static std::shared_ptr<Trelbus> CreateTrelbus(std::shared_ptr<Bus> bus);

  // Receives true once the transport has closed (room for one entry).
  Chan<bool> Disconnected{1};

  std::string Path() const;
  void Disconnect();
  bool IsConnected() const;

  // Device commands. They run on the thread that owns the link and log nothing themselves. The
  // set-up commands give the record, or why there is none ("Discover: rx timeout", "Discover:
  // answer status 5 (Not ready)", "Description: incomplete block (0 bytes)"): the caller decides
  // how loudly a set-up that is tried again reports it. Measurement commands give an error value.
  Result<trelbus::Discover> Discover();
  Result<trelbus::Description> Description();
  Result<trelbus::CapabilitiesClass> CapabilitiesClass(uint8_t cls);
  Error Trigger();
  Result<trelbus::ReadCurrentData> ReadCurrentData(bool flag);
  struct NewData {
    trelbus::ReadNewData data;
    bool more = false;
  };
  Result<NewData> ReadNewData(uint8_t n);

  // One-line dump for the debug log.
  std::string String() const;

 private:
  // The link's tests reach the framing below through it.
  friend class TrelbusTestPeer;

  explicit Trelbus(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  // One single-frame request numbered with getSeqNb(); the transport's answer or error unchanged.
  Result<TrelRxPkg> transfer(TrelTxPkg req);
  // Advances the sequence number (1, 2, 3, 0, 1, ...) and returns it.
  uint8_t getSeqNb();
  // Fetches a block in chunks (payload prefix, 16-bit LE offset, suffix; Seq 0, seqNb untouched).
  // A transport error in any chunk: that error, gathered data dropped. A non-OK or headerless
  // answer, or a chunk that brings no bytes although more remain: the data so far, no error.
  // Requests stop once 65536 bytes (the whole 16-bit offset range) have arrived.
  Result<Bytes> transferMultiple(uint8_t cmd, const Bytes& prefix, uint16_t offset, const Bytes& suffix);

  void onBusClose();
  // transfer() on the caller's request, so that the write time the transport puts into req.Ts
  // stays readable (ReadNewData dates its samples with it).
  Result<TrelRxPkg> transferKeepTs(TrelTxPkg& req);
  // Every request reaches the transport through here: refuses a payload that the one length byte
  // cannot frame ("payload too long"), without sending anything.
  Result<TrelRxPkg> busTransfer(TrelTxPkg& req);

  std::shared_ptr<Bus> bus_;
  uint8_t seqNb_ = 0;
};

}  // namespace tervano::trelbus
