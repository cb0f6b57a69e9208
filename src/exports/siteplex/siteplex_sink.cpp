/*
 * Gives each appeared device its own stream, feeds it that device's readings and closes it when
 * the device goes, all on the queue's worker.
 */
#include "exports/siteplex/siteplex_sink.h"

#include <algorithm>

#include "exports/siteplex/grpc_client.h"

namespace tervano::siteplex {

SiteplexSink::SiteplexSink(GRPC& rpc) : QueuedSink({.name = "siteplex", .capacity = kQueueCapacity}), rpc_(rpc) {
  startWorker();
}

// Stopping the worker must happen here: by the base destructor, streams_ and these handlers would
// be gone.
SiteplexSink::~SiteplexSink() { stopWorker(); }

void SiteplexSink::Stop(std::chrono::steady_clock::time_point deadline) {
  QueuedSink::Stop(std::min(deadline, std::chrono::steady_clock::now() + kDrainLimit));
}

void SiteplexSink::handleAppeared(const readings::DevicePtr& device) {
  streams_[device.get()] = rpc_.CreateEventsStream(device);
}

void SiteplexSink::handleReading(const readings::Reading& reading) {
  auto it = streams_.find(reading.device.get());
  if (it == streams_.end()) return;  // only readings of present modules are queued after their appearance
  it->second->SendData(reading.time, reading.values);
}

void SiteplexSink::handleGone(const readings::DevicePtr& device) {
  auto it = streams_.find(device.get());
  if (it == streams_.end()) return;
  // Erasing alone would cancel the call; Close first half-closes it and waits for the server's
  // reply.
  it->second->Close();
  streams_.erase(it);
}

}  // namespace tervano::siteplex
