// Bus: what the link needs of a transport. TrelbusUsb is the production one; tests use fakes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "trelbus/packet.h"

namespace tervano::trelbus {

class Bus {
 public:
  virtual ~Bus() = default;

  // Asks the transport to close; the close callback runs once it has.
  virtual void Close() = 0;
  // True until the transport has closed.
  virtual bool IsOpen() = 0;
  // Stores the callback, run once when the transport has closed for any reason.
  virtual void OnClose(std::function<void()> cb) = 0;
  // Called once right after OnClose; an open transport does nothing.
  virtual void Open() = 0;
  // The device's address on the host; safe from any thread, also after closing.
  virtual std::string Path() = 0;
  // Sends the request and returns the answer with the same Seq, or "rx timeout", "rx error",
  // "seq number error", "hid device closed". Sets req.Ts to the moment of the write.
  // One request at a time: concurrent callers are serialised.
  virtual Result<TrelRxPkg> Transfer(TrelTxPkg& req) = 0;
};

}  // namespace tervano::trelbus
