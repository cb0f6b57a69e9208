// The registry of devices whose polling loops run, keyed by serial number, with the JSON views that
// "/devices" serves and the "devices" message every browser receives when the list changes. It
// also keeps what a browser that connects later must be told at once: each device's last reading
// and the modules that are plugged in but cannot be opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json_writer.h"
#include "readings/sink.h"
#include "web/wshandler/wshandler.h"

namespace tervano::app {

// The JSON view of one registry entry: wraps the module's record, which never changes.
struct device {
  readings::DevicePtr dev;

  // {"Serial","Name","SwVers","Channels":{"1":{"Nb","Name","Unit","Fmt"},...},"Address"}
  std::optional<std::string> MarshalJSON() const;
};

// One sample as the browsers receive it.
struct rtDataValues {
  float Value = 0;
  std::chrono::system_clock::time_point Time;
};

// One reading for the browsers: channel numbers count from 1.
struct rtData {
  uint32_t Serial = 0;
  std::map<uint8_t, std::vector<rtDataValues>> Values;
};

// The "rt-data" envelope. JSON has no NaN or infinity: such a value (a broken sensor) is written
// as null, so the page shows that the channel has no valid value instead of its last good one,
// with "invalid" beside it naming which ("NaN", "inf", "-inf").
json::Encoder rtDataMessage(const rtData& data);

// The "last-readings" envelope: the data of each device's last "rt-data" message, in one list,
// so that a browser's greeting stays a few messages whatever the number of devices (its queue
// holds ten before the browser counts as too slow).
json::Encoder lastReadingsMessage(const std::map<uint32_t, rtData>& bySerial);

// A module that is plugged in but cannot be opened (no udev rule, held by another program).
struct inaccessibleModule {
  std::string Path;
  std::string Reason;
};

// The "inaccessible" envelope: {"type":"inaccessible","data":[{"path":...,"reason":...},...]}.
json::Encoder inaccessibleMessage(const std::vector<inaccessibleModule>& modules);

// The registry is the sink of the page: a module that appears is registered, each reading goes to
// every browser, and a module that is gone leaves the list. The hub queues for each browser without
// waiting, so every call returns after a copy under the registry's lock.
class deviceMap final : public readings::Sink {
 public:
  explicit deviceMap(std::string programName, std::string coreVersion)
      : programName_(std::move(programName)), coreVersion_(std::move(coreVersion)) {}

  // Set once at start-up, before any device loop or browser connection exists.
  void setHub(wshandler::WsHandler* hub) { hub_ = hub; }

  // Registers the module's record under its serial number and tells every browser. A serial
  // number that is already registered keeps its listed record: the new one waits behind it, and
  // nothing is sent.
  void AddDevice(const readings::DevicePtr& entry);
  // Unregisters the record and tells every browser (also when nothing was removed). Only the record
  // itself is removed: when two modules share a serial number, whichever of them leaves first,
  // the one that still polls stays listed (the one registered next takes the listed place).
  void RemoveDevice(const readings::DevicePtr& entry);

  // Sends a reading of the record's module to every browser and keeps it as the module's last one
  // while the record is the listed one. Any thread; a module's loop calls it in reading order.
  void PublishReading(const readings::DevicePtr& entry, const rtData& reading);

  // The sink: AddDevice, PublishReading of the reading as "rt-data", RemoveDevice.
  void DeviceAppeared(const readings::DevicePtr& device) override { AddDevice(device); }
  void NewReading(const readings::ReadingPtr& reading) override;
  void DeviceGone(const readings::DevicePtr& device) override { RemoveDevice(device); }

  // Replaces the list of modules that cannot be opened (sorted by path) and tells every browser.
  void SetInaccessible(std::vector<inaccessibleModule> modules);

  // A piece of the page's state that other parts keep (the alarms, say): `message` is a whole
  // websocket message of type `type`. It replaces the one kept for that type, goes to every
  // browser, and ends the greeting of every browser that connects later (types in name order).
  // Any thread; a message that cannot be encoded changes nothing.
  void SetPageState(const std::string& type, const json::Encoder& message);
  // The same with the message's text, which must be one JSON document of that type.
  void SetPageState(const std::string& type, std::string message);

  // The body of "/devices": {} when empty; nullopt when the list cannot be encoded.
  std::optional<std::string> devicesJSON();

  // The hub's new-subscriber callback, to this subscriber only: "version", "devices",
  // "last-readings" (every registered device that has been read), "inaccessible". A page opened
  // then shows a value for every channel at once, also for a device read only once a minute.
  // `join` enters the subscriber into the hub's broadcasts; it runs after the greeting is queued
  // and under the registry's lock, which every broadcast of the registry takes too, so no reading
  // or list change can overtake the greeting or be missed between it and the first broadcast.
  void onNewSubscriber(const std::shared_ptr<wshandler::Subscriber>& sub, const std::function<void()>& join);

  size_t size();

 private:
  // Runs with mu_ held (lock order: registry before hub).
  void publishDevices(const std::shared_ptr<wshandler::Subscriber>& sub);
  void writeDevices(json::Writer& w) const;

  const std::string programName_;
  const std::string coreVersion_;
  wshandler::WsHandler* hub_ = nullptr;
  std::mutex mu_;
  // Per serial number the records in the order they were registered; the first is the listed one.
  std::map<uint32_t, std::vector<readings::DevicePtr>> bySerial_;  // guarded by mu_
  std::map<uint32_t, rtData> lastReading_;        // guarded by mu_; of the listed entries only
  std::vector<inaccessibleModule> inaccessible_;  // guarded by mu_
  std::map<std::string, std::string> pageState_;  // guarded by mu_; the kept message per type
};

}  // namespace tervano::app
