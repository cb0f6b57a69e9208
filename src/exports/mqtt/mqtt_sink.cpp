#include "exports/mqtt/mqtt_sink.h"

#include <algorithm>

namespace tervano::mqtt {

MqttSink::MqttSink(std::unique_ptr<Client> client)
    : QueuedSink({.name = "mqtt", .capacity = kQueueCapacity}), client_(std::move(client)) {
  startWorker();
}

MqttSink::~MqttSink() {
  // A worker that waits for the broker is let go at once; it must be gone before the client is.
  client_->Disconnect(kQuiesce);
  stopWorker();
}

void MqttSink::Stop(std::chrono::steady_clock::time_point deadline) {
  QueuedSink::Stop(std::min(deadline, std::chrono::steady_clock::now() + kDrainLimit));
  client_->Disconnect(kQuiesce);
}

const std::vector<std::string>& MqttSink::topicsOf(const readings::DevicePtr& device) {
  auto it = topics_.find(device.get());
  if (it == topics_.end()) it = topics_.emplace(device.get(), ValueTopics(*device)).first;
  return it->second;
}

void MqttSink::handleAppeared(const readings::DevicePtr& device) {
  topicsOf(device);
  client_->PublishDevice(device);
}

void MqttSink::handleReading(const readings::Reading& reading) {
  const readings::DeviceRecord& dev = *reading.device;
  const std::vector<std::string>& topics = topicsOf(reading.device);
  for (std::size_t i = 0; i < reading.values.size(); ++i) {
    const readings::ChannelRecord* ch = dev.channel(i);
    static const std::string kNone;
    // A value beyond the channels the module counts has no name: the topic of an empty one.
    client_->PublishValue(i < topics.size() ? topics[i] : ValueTopic(dev.serial, kNone),
                          dev.FormatValue(i, reading.values[i]), ch ? ch->unit : kNone, reading.time);
  }
}

void MqttSink::handleGone(const readings::DevicePtr& device) {
  topics_.erase(device.get());
  client_->DeviceGone(device->serial);
}

}  // namespace tervano::mqtt
