// MqttSink: the MQTT client as a sink. Every module is announced (its description, discovery
// configs and availability, all retained) and each of its values published on its value topic;
// a module that is gone is marked offline. A broker that stops answering holds back this sink's
// worker only: the polling loops queue and go on, and what does not fit is dropped and counted.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exports/mqtt/mqtt_client.h"
#include "readings/queued_sink.h"

namespace tervano::mqtt {

class MqttSink final : public readings::QueuedSink {
 public:
  // Readings waiting for the broker: a little over a minute of 20 modules reading once a second,
  // which a broker that answers at all empties in well under a second.
  static constexpr std::size_t kQueueCapacity = 1536;
  // How long Stop lets the worker publish what is queued before the client disconnects.
  static constexpr std::chrono::milliseconds kDrainLimit{500};
  // What the client's Disconnect waits for pending work.
  static constexpr std::chrono::milliseconds kQuiesce{250};

  // Takes the connected client (Client::Connect).
  explicit MqttSink(std::unique_ptr<Client> client);
  ~MqttSink() override;

  // Publishes what is queued (at most kDrainLimit, and never past `deadline`), then says
  // "offline" for the modules and the program and disconnects. A broker that hangs meanwhile
  // costs at most the client's own bounded waits.
  void Stop(std::chrono::steady_clock::time_point deadline) override;

  // Whether the connection to the broker is up. Any thread.
  bool Connected() const { return client_->Connected(); }
  // For other parts that publish retained states of their own (Client::PublishRetained); on a
  // thread of theirs that may wait, never a polling loop.
  void PublishRetained(const std::string& topic, const std::string& payload) {
    client_->PublishRetained(topic, payload);
  }
  const std::string& availabilityRoot() const { return client_->availabilityRoot(); }

 private:
  void handleAppeared(const readings::DevicePtr& device) override;
  void handleReading(const readings::Reading& reading) override;
  void handleGone(const readings::DevicePtr& device) override;

  // The value topics of each module that has appeared and is not gone (ValueTopics), worked out
  // once per module. The worker's thread only.
  const std::vector<std::string>& topicsOf(const readings::DevicePtr& device);

  std::unique_ptr<Client> client_;
  std::map<const readings::DeviceRecord*, std::vector<std::string>> topics_;
};

}  // namespace tervano::mqtt
