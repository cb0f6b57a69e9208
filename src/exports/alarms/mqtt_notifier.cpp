/*
 * Turns alarm events into retained messages: a module that appears publishes all its instances, a
 * change publishes one.
 */
#include "exports/alarms/mqtt_notifier.h"

#include "exports/alarms/mqtt_alarms.h"

namespace tervano::alarms {

MqttNotifier::MqttNotifier(Outlet outlet, std::string availabilityRoot, std::string discoveryPrefix)
    : Notifier("alarms mqtt"),
      outlet_(std::move(outlet)),
      root_(std::move(availabilityRoot)),
      prefix_(std::move(discoveryPrefix)) {
  // Last, since the worker may call handle() at once and needs the outlet and both prefixes in
  // place.
  startWorker();
}

MqttNotifier::~MqttNotifier() { stopWorker(); }

void MqttNotifier::handle(const AlarmEvent& e) {
  const ModuleAlarms& m = *e.module;
  const auto state = [&](std::size_t i, bool on) {
    outlet_(AlarmStateTopic(root_, m.device->serial, m.ruleOf(i), m.instances[i].channel),
            std::string(on ? kAlarmOn : kAlarmOff));
  };
  switch (e.kind) {
    case AlarmEvent::Kind::Appeared:
      for (std::size_t i = 0; i < m.instances.size(); ++i) {
        if (!prefix_.empty())
          outlet_(AlarmDiscoveryTopic(prefix_, m.device->serial, m.ruleOf(i), m.instances[i].channel),
                  AlarmDiscoveryPayload(root_, *m.device, m.ruleOf(i), m.instances[i].channel));
        // Inactive instances are published too, which overwrites an "ON" the broker may still
        // retain from an earlier run.
        state(i, m.instances[i].activeAtStart);
      }
      break;
    case AlarmEvent::Kind::Fired:
      state(e.instance, true);
      break;
    case AlarmEvent::Kind::Cleared:
      state(e.instance, false);
      break;
    // A repeat changes no state, and a departing module leaves its retained messages as they are.
    default:
      break;
  }
}

}  // namespace tervano::alarms
