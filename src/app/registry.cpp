#include "app/registry.h"

#include <algorithm>
#include <cmath>

namespace tervano::app {

std::optional<std::string> device::MarshalJSON() const {
  json::Writer w;
  w.beginObject();
  w.key("Serial").number(dev->serial);
  w.key("Name").string(dev->name);
  w.key("SwVers").string(dev->swVersion);
  w.key("Channels").beginObject();
  std::map<uint8_t, const readings::ChannelRecord*> byNumber;  // channel numbers count from 1 towards users
  for (const auto& ch : dev->channels) byNumber[ch.number] = &ch;
  for (uint8_t nb : json::sortedKeys(byNumber)) {
    const readings::ChannelRecord& ch = *byNumber.at(nb);
    w.key(std::to_string(nb)).beginObject();
    w.key("Nb").number(nb);
    w.key("Name").string(ch.name);
    w.key("Unit").string(ch.unit);
    w.key("Fmt").string(ch.format);
    w.endObject();
  }
  w.endObject();
  w.key("Address").string(dev->path);
  w.endObject();
  return w.take();
}

namespace {

// {"serial":...,"values":{"1":[{"value":...,"time":...}],...}}
void writeRtData(json::Writer& w, const rtData& data) {
  w.beginObject();
  w.key("serial").number(data.Serial);
  w.key("values").beginObject();
  for (uint8_t ch : json::sortedKeys(data.Values)) {
    w.key(std::to_string(ch)).beginArray();
    for (const auto& s : data.Values.at(ch)) {
      w.beginObject();
      w.key("value");
      if (std::isfinite(s.Value)) {
        w.float32(s.Value);
      } else {
        // The page tells the three apart in what it exports, as the recordings do.
        w.null();
        w.key("invalid").string(std::isnan(s.Value) ? "NaN" : s.Value > 0 ? "inf" : "-inf");
      }
      w.key("time").time(s.Time);
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
  w.endObject();
}

}  // namespace

json::Encoder rtDataMessage(const rtData& data) {
  return [&data](json::Writer& w) {
    w.beginObject();
    w.key("type").string("rt-data");
    w.key("data");
    writeRtData(w, data);
    w.endObject();
  };
}

json::Encoder lastReadingsMessage(const std::map<uint32_t, rtData>& bySerial) {
  return [&bySerial](json::Writer& w) {
    w.beginObject();
    w.key("type").string("last-readings");
    w.key("data").beginArray();
    for (uint32_t serial : json::sortedKeys(bySerial)) writeRtData(w, bySerial.at(serial));
    w.endArray();
    w.endObject();
  };
}

json::Encoder inaccessibleMessage(const std::vector<inaccessibleModule>& modules) {
  return [&modules](json::Writer& w) {
    w.beginObject();
    w.key("type").string("inaccessible");
    w.key("data").beginArray();
    for (const auto& m : modules) {
      w.beginObject();
      w.key("path").string(m.Path);
      w.key("reason").string(m.Reason);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  };
}

void deviceMap::writeDevices(json::Writer& w) const {
  w.beginObject();
  for (uint32_t serial : json::sortedKeys(bySerial_)) {
    auto text = device{bySerial_.at(serial).front()}.MarshalJSON();
    if (!text) {
      w.fail();
      break;
    }
    w.key(std::to_string(serial)).raw(*text);
  }
  w.endObject();
}

void deviceMap::AddDevice(const readings::DevicePtr& entry) {
  std::lock_guard lk(mu_);
  auto& entries = bySerial_[entry->serial];
  entries.push_back(entry);
  if (entries.size() == 1) publishDevices(nullptr);
}

void deviceMap::RemoveDevice(const readings::DevicePtr& entry) {
  std::lock_guard lk(mu_);
  if (auto it = bySerial_.find(entry->serial); it != bySerial_.end()) {
    auto& entries = it->second;
    // The last reading belongs to the listed record; the one that takes its place brings its own.
    if (!entries.empty() && entries.front() == entry) lastReading_.erase(entry->serial);
    std::erase(entries, entry);
    if (entries.empty()) bySerial_.erase(it);
  }
  publishDevices(nullptr);
}

void deviceMap::NewReading(const readings::ReadingPtr& reading) {
  rtData rt{reading->device->serial, {}};
  for (std::size_t i = 0; i < reading->values.size(); ++i)
    rt.Values[static_cast<uint8_t>(i + 1)] = {rtDataValues{reading->values[i], reading->time}};
  PublishReading(reading->device, rt);
}

void deviceMap::PublishReading(const readings::DevicePtr& entry, const rtData& reading) {
  std::lock_guard lk(mu_);
  // Kept and sent under the one lock: a browser's greeting, which takes it too, then either
  // carries this reading or comes before it; it never misses one.
  auto it = bySerial_.find(entry->serial);
  if (it != bySerial_.end() && it->second.front() == entry) lastReading_[reading.Serial] = reading;
  if (hub_ && hub_->subscriberCount() > 0) hub_->PublishJSON(rtDataMessage(reading));
}

void deviceMap::SetInaccessible(std::vector<inaccessibleModule> modules) {
  std::sort(modules.begin(), modules.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  std::lock_guard lk(mu_);
  inaccessible_ = std::move(modules);
  if (hub_ && hub_->subscriberCount() > 0) hub_->PublishJSON(inaccessibleMessage(inaccessible_));
}

void deviceMap::SetPageState(const std::string& type, const json::Encoder& message) {
  if (auto text = json::encode(message)) SetPageState(type, std::move(*text));
}

void deviceMap::SetPageState(const std::string& type, std::string message) {
  std::lock_guard lk(mu_);
  pageState_[type] = message;
  if (hub_ && hub_->subscriberCount() > 0) hub_->Publish(wshandler::makeMessage(std::move(message)));
}

std::optional<std::string> deviceMap::devicesJSON() {
  std::lock_guard lk(mu_);
  return json::encode([this](json::Writer& w) { writeDevices(w); });
}

size_t deviceMap::size() {
  std::lock_guard lk(mu_);
  return bySerial_.size();
}

void deviceMap::publishDevices(const std::shared_ptr<wshandler::Subscriber>& sub) {
  // A greeting goes to a subscriber that has not joined the count yet.
  if (!hub_ || (!sub && hub_->subscriberCount() == 0)) return;
  auto envelope = [this](json::Writer& w) {
    w.beginObject();
    w.key("type").string("devices");
    w.key("data");
    writeDevices(w);
    w.endObject();
  };
  if (sub)
    hub_->PublishToJSON(sub, envelope);
  else
    hub_->PublishJSON(envelope);
}

void deviceMap::onNewSubscriber(const std::shared_ptr<wshandler::Subscriber>& sub,
                                const std::function<void()>& join) {
  std::lock_guard lk(mu_);
  hub_->PublishToJSON(sub, [this](json::Writer& w) {
    w.beginObject();
    w.key("type").string("version");
    w.key("data").beginObject();
    w.key("core").string(coreVersion_);
    w.key("name").string(programName_);
    w.endObject();
    w.endObject();
  });
  publishDevices(sub);
  hub_->PublishToJSON(sub, lastReadingsMessage(lastReading_));
  hub_->PublishToJSON(sub, inaccessibleMessage(inaccessible_));
  for (const auto& [type, text] : pageState_) hub_->PublishTo(sub, wshandler::makeMessage(text));
  join();
}

}  // namespace tervano::app
