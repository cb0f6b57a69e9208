// SiteplexSink: the data-collection server as a sink. Each module gets its own Events call (its
// record first, then one event per reading), closed when the module is gone. The calls write on
// the sink's worker, which alone waits for the transport's flow control or a silent server; the
// polling loops queue and go on, and what does not fit is dropped and counted.
#pragma once

#include <map>
#include <memory>

#include "exports/siteplex/events_stream.h"
#include "readings/queued_sink.h"

namespace tervano::siteplex {

class GRPC;

class SiteplexSink final : public readings::QueuedSink {
 public:
  // Readings waiting for the server: a little over a minute of 20 modules reading once a second.
  static constexpr std::size_t kQueueCapacity = 1536;

  // `rpc` must outlive the sink; it need not be dialled (then every reading is dropped by its
  // stream, as while the server is unreachable).
  explicit SiteplexSink(GRPC& rpc);
  ~SiteplexSink() override;

  // How long Stop lets the worker send what is queued: the server keeps what it got, and a server
  // that has stopped reading must not hold up the end of the program.
  static constexpr std::chrono::milliseconds kDrainLimit{500};
  void Stop(std::chrono::steady_clock::time_point deadline) override;

 private:
  void handleAppeared(const readings::DevicePtr& device) override;
  void handleReading(const readings::Reading& reading) override;
  void handleGone(const readings::DevicePtr& device) override;

  GRPC& rpc_;
  // The worker's only: one stream per present module record.
  std::map<const readings::DeviceRecord*, std::unique_ptr<EventsStream>> streams_;
};

}  // namespace tervano::siteplex
