// GRPC: the program's one connection to the data-collection server. Dial starts connecting in the
// background; each device polling loop then streams its device over an EventsStream of its own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/result.h"
#include "exports/siteplex/events_stream.h"
#include "readings/device_record.h"

namespace grpc {
class Channel;
}

namespace tervano::siteplex {

// The generated client of service Stream; kept out of this header so that its users do not
// compile the gRPC headers.
struct StreamClient;

class GRPC {
 public:
  GRPC();
  // The watcher stops reporting at once; waits (a few seconds at most) until it has let go of the
  // connection, so that the connection ends with its holder rather than while the process exits.
  ~GRPC();
  GRPC(const GRPC&) = delete;
  GRPC& operator=(const GRPC&) = delete;

  // Starts connecting to `address` ("host:port") over TLS with `trustedCaPem` (the program's
  // built-in authority, builtin_ca.h) as the only trusted root and the server name
  // "kvositeplex", whatever host the address names, and starts the state watcher. Returns at
  // once without waiting for the connection; connecting and reconnecting go on in the
  // background for the whole run. An error only when the channel cannot be made (or Dial was
  // called before); nothing is started then. Ends the process when `trustedCaPem` holds no
  // readable certificate (see createCredentials). From the first Dial on, gRPC's own log lines go to
  // the program's log at debug level instead of standard error. The state watcher logs, at debug
  // level, every change of the connection's state and, while it fails, each different reason
  // once ("grpc: Dial: cannot connect: ..." with refused, name not found or TLS failures). Call once, from
  // the main flow, before any CreateEventsStream.
  Error Dial(const std::string& address, std::string_view trustedCaPem);

  // A new stream for `dev`; when the connection is ready, opens its call and sends the device
  // record at once (failures are logged, never returned). Never waits for the connection. Any
  // thread may call it; the stream belongs to the caller's thread from then on and refers to
  // this holder, which must outlive it.
  std::unique_ptr<EventsStream> CreateEventsStream(readings::DevicePtr dev);

  // True while the connection is READY. Any thread.
  bool Ready() const { return watch->conOk.load(std::memory_order_acquire); }

  // What the holder shares with its detached state watcher, which may outlive it (only tests
  // destroy a holder; the program keeps its one holder until the process ends).
  struct Watch {
    std::atomic<bool> conOk{false};  // true while READY; written by the watcher only
    std::mutex mu;                   // a report of the watcher is never split by the holder's end
    bool holderGone = false;         // guarded by mu; the watcher reports nothing more and ends
    Chan<bool> ended{1};             // the watcher has let go of the connection
  };

 private:
  friend class EventsStream;

  std::shared_ptr<grpc::Channel> conn;  // written once by Dial, read-only afterwards
  std::unique_ptr<StreamClient> ss;     // written once by Dial, read-only afterwards
  std::shared_ptr<Watch> watch;         // holds conOk
};

}  // namespace tervano::siteplex
