// The registry of devices whose polling loops run, keyed by serial number, with the JSON views that
// "/devices" serves and the "devices" message every browser receives when the list changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json_writer.h"
#include "trelbus/treldevice/treldevice.h"
#include "web/wshandler/wshandler.h"

namespace tervano::app {

// One registry entry: wraps the device model, whose fields used here never change.
struct device {
  std::shared_ptr<const treldevice::TrelDevice> dev;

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

// The "rt-data" envelope. A NaN or infinite value cannot be written as JSON; rather than losing the
// whole reading for the browsers, only the channels holding such a value are left out of "values".
json::Encoder rtDataMessage(const rtData& data);

class deviceMap {
 public:
  explicit deviceMap(std::string programName, std::string coreVersion)
      : programName_(std::move(programName)), coreVersion_(std::move(coreVersion)) {}

  // Set once at start-up, before any device loop or browser connection exists.
  void setHub(wshandler::WsHandler* hub) { hub_ = hub; }

  // Registers the entry under its serial number and tells every browser; a serial number that is
  // already registered changes nothing and sends nothing.
  void AddDevice(const std::shared_ptr<device>& entry);
  // Unregisters the entry and tells every browser (also when nothing was removed). Only the entry
  // itself is removed: when two devices share a serial number, the first one's loop ending must not
  // take the one that still polls out of the list.
  void RemoveDevice(const std::shared_ptr<device>& entry);

  // The body of "/devices": {} when empty; nullopt when the list cannot be encoded.
  std::optional<std::string> devicesJSON();

  // The hub's new-subscriber callback: "version", then "devices", to this subscriber only.
  void onNewSubscriber(const std::shared_ptr<wshandler::Subscriber>& sub);

  size_t size();

 private:
  // Runs with mu_ held (lock order: registry before hub).
  void publishDevices(const std::shared_ptr<wshandler::Subscriber>& sub);
  void writeDevices(json::Writer& w) const;

  const std::string programName_;
  const std::string coreVersion_;
  wshandler::WsHandler* hub_ = nullptr;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<device>> bySerial_;  // guarded by mu_
};

}  // namespace tervano::app
