// MqttNotifier: keeps the retained alarm states (mqtt_alarms.h) on the broker up to date through
// an outlet that publishes retained messages: every instance's state when its module appears
// (with its discovery config first when discovery is on), "ON" when it fires, "OFF" when it
// clears. A module that goes keeps its states: an active alarm stays "ON".
#pragma once

#include <functional>
#include <string>

#include "exports/alarms/notifier.h"

namespace tervano::alarms {

class MqttNotifier final : public Notifier {
 public:
  using Outlet = std::function<void(const std::string& topic, const std::string& payload)>;

  // `outlet` is called on this notifier's thread and may wait for the broker. `discoveryPrefix`
  // empty: no discovery configs.
  MqttNotifier(Outlet outlet, std::string availabilityRoot, std::string discoveryPrefix);
  ~MqttNotifier() override;

 private:
  void handle(const AlarmEvent& e) override;

  const Outlet outlet_;
  const std::string root_;
  const std::string prefix_;
};

}  // namespace tervano::alarms
