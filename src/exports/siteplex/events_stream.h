// EventsStream: one device's client-streaming Events call to the data-collection server. The call
// starts with the device record and then carries one event per reading; a broken call is replaced
// at the next reading. Owned and used by one thread only (the sink's worker; no lock inside).
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/result.h"
#include "readings/device_record.h"

namespace tervano::siteplex {

class GRPC;

class EventsStream {
 public:
  // How long Close waits for the server's reply before it cancels the call: a server that never
  // answers must not keep the loop of an unplugged device waiting forever.
  static constexpr std::chrono::seconds kCloseReplyLimit{5};

  ~EventsStream();  // cancels a call that was not closed
  EventsStream(const EventsStream&) = delete;
  EventsStream& operator=(const EventsStream&) = delete;

  // Sends one reading: `values` in channel order (sent as channels 1, 2, ...), `time` as seconds
  // and nanoseconds since 1970-01-01 UTC. While the connection is not ready (or was never dialled)
  // returns at once and the reading is dropped without a log line. Without a call, opens one and
  // sends the device record first. A failed send is logged ("grpc: SendData: %v") and forgets the
  // call; the reading is lost. May wait for the transport's flow control on an open call.
  void SendData(std::chrono::system_clock::time_point time, const std::vector<float>& values);

  // Half-closes the open call and waits for the server's reply, at most kCloseReplyLimit (then
  // the call is cancelled); a failure is logged ("grpc: Close: %v"). Does nothing without a call.
  // Waits for the transport's flow control and the reply: call it where waiting is allowed.
  void Close();

 private:
  friend class GRPC;
  struct Call;

  EventsStream(GRPC& rpc, readings::DevicePtr dev);

  Error createStream();  // opens the Events call; logs "grpc: createStream: %v" on failure
  Error sendDevice();    // sends the device record; logs "grpc: sendDevice: %v" on failure
  void nilStream();      // forgets the call (cancelled if still open)

  GRPC& rpc;
  readings::DevicePtr dev;
  std::unique_ptr<Call> stream;  // none at first and after every failure
};

}  // namespace tervano::siteplex
