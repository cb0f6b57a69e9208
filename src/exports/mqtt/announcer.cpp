#include "exports/mqtt/announcer.h"

#include "exports/mqtt/discovery.h"
#include "exports/mqtt/messages.h"

namespace tervano::mqtt {

Announcer::Announcer(Outlet outlet, std::string availabilityRoot, std::string discoveryPrefix)
    : outlet_(std::move(outlet)),
      root_(std::move(availabilityRoot)),
      prefix_(std::move(discoveryPrefix)),
      thread_([this] { run(); }) {}

Announcer::~Announcer() { Stop(); }

std::vector<std::string> Announcer::Filters() const {
  std::vector<std::string> filters{ModuleStatusFilter(root_)};
  if (!prefix_.empty()) filters.push_back(DiscoveryBirthTopic(prefix_));
  return filters;
}

void Announcer::Announce(readings::DevicePtr module) {
  Request r;
  r.kind = Kind::Announce;
  r.module = std::move(module);
  call(std::move(r), std::chrono::steady_clock::duration::max());
}

void Announcer::Gone(uint32_t serial) {
  Request r;
  r.kind = Kind::Gone;
  r.serial = serial;
  call(std::move(r), std::chrono::steady_clock::duration::max());
}

void Announcer::Started() {
  Request r;
  r.kind = Kind::Session;
  call(std::move(r), std::chrono::steady_clock::duration::max());
}

void Announcer::Connected() {
  connectedDue_ = true;
  requests_.trySend(Request{});
}

void Announcer::OnMessage(std::string_view topic, std::string_view payload, bool retained) {
  if (!prefix_.empty() && topic == DiscoveryBirthTopic(prefix_)) {
    if (payload != kOnline) return;
    serverOnlineDue_ = true;
    requests_.trySend(Request{});
    return;
  }
  // Our own live messages come back without the retained flag, and our clearing of a config with
  // an empty payload; only what the broker kept from before the subscription carries the flag.
  if (!retained) return;
  if (!prefix_.empty() && !payload.empty()) {
    if (const auto serial = SerialOfDiscoveryConfig(prefix_, topic)) {
      {
        std::lock_guard lock(configsSeenMu_);
        if (configsSeen_.size() >= kConfigsSeenCapacity) return;
        configsSeen_.push_back({*serial, std::string(topic)});
      }
      // A full queue means the thread is busy and takes them after its next request anyway.
      requests_.trySend(Request{});
      return;
    }
  }
  if (payload != kOnline) return;
  if (const auto serial = SerialOfModuleStatus(root_, topic)) {
    Request r;
    r.kind = Kind::Stale;
    r.serial = *serial;
    requests_.trySend(std::move(r));
  }
}

void Announcer::Shutdown(std::chrono::milliseconds limit) {
  Request r;
  r.kind = Kind::Shutdown;
  call(std::move(r), limit);
}

void Announcer::Stop() {
  requests_.close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Announcer::call(Request r, std::chrono::steady_clock::duration limit) {
  auto done = std::make_shared<Chan<bool>>(1);
  r.done = done;
  if (!requests_.send(std::move(r))) return false;  // stopped
  if (limit == std::chrono::steady_clock::duration::max()) return done->recv().has_value();
  return done->recvFor(limit).has_value();
}

void Announcer::run() {
  // After Stop the queue is closed: what is still in it is answered without being sent.
  while (auto r = requests_.recv()) {
    if (!requests_.closed()) handle(*r);
    if (r->done) r->done->trySend(true);
    if (shutDown_ || requests_.closed()) continue;
    if (connectedDue_.exchange(false)) session();
    if (serverOnlineDue_.exchange(false)) {
      for (auto& [serial, present] : modules_) publishConfigs(present);
    }
    clearStaleConfigs();
  }
}

void Announcer::handle(Request& r) {
  if (shutDown_) return;
  switch (r.kind) {
    case Kind::Wake:
      break;
    case Kind::Session:
      session();
      break;
    case Kind::Announce: {
      Present& p = modules_[r.module->serial];
      p.module = std::move(r.module);
      ++p.loops;
      publishModule(p);
      break;
    }
    case Kind::Gone: {
      const auto it = modules_.find(r.serial);
      if (it == modules_.end() || --it->second.loops > 0) break;
      modules_.erase(it);
      outlet_.publishRetained(ModuleStatusTopic(root_, r.serial), std::string(kOffline));
      break;
    }
    case Kind::Stale:
      if (!modules_.contains(r.serial)) {
        outlet_.publishRetained(ModuleStatusTopic(root_, r.serial), std::string(kOffline));
      }
      break;

    case Kind::Shutdown:
      // Otherwise the broker echoes our own "offline" back and may still be writing it when the
      // connection closes, which it then takes for a broken one.
      outlet_.unsubscribe(Filters());
      for (const auto& [serial, present] : modules_) {
        outlet_.publishRetained(ModuleStatusTopic(root_, serial), std::string(kOffline));
      }
      outlet_.publishRetained(ProgramStatusTopic(root_), std::string(kOffline));
      shutDown_ = true;
      break;
  }
}

void Announcer::session() {
  outlet_.publishRetained(ProgramStatusTopic(root_), std::string(kOnline));
  outlet_.subscribe(Filters());
  for (auto& [serial, present] : modules_) publishModule(present);
}

void Announcer::publishModule(Present& p) {
  const readings::DeviceRecord& m = *p.module;
  outlet_.publishRetained(DeviceTopic(m.serial), m.modelJson);
  publishConfigs(p);
  outlet_.publishRetained(ModuleStatusTopic(root_, m.serial), std::string(kOnline));
  // After the configs: the broker then holds the current ones, and what it sends back retained
  // besides them is stale.
  subscribeConfigs(m.serial);
}

void Announcer::publishConfigs(Present& p) {
  if (prefix_.empty()) return;
  std::set<std::string> current;
  for (const auto& config : DiscoveryConfigs(prefix_, root_, *p.module)) {
    outlet_.publishRetained(config.topic, config.payload);
    current.insert(config.topic);
  }
  // Another layout under the same serial since the last announcement: its other channels go.
  for (const auto& topic : p.configTopics) {
    if (!current.contains(topic)) outlet_.publishRetained(topic, "");
  }
  p.configTopics = std::move(current);
}

void Announcer::clearStaleConfigs() {
  std::vector<ConfigSeen> seen;
  {
    std::lock_guard lock(configsSeenMu_);
    seen.swap(configsSeen_);
  }
  for (const auto& c : seen) {
    // Only a present module's current configs are known; an absent module keeps its entities.
    const auto it = modules_.find(c.serial);
    if (it != modules_.end() && !it->second.configTopics.contains(c.topic))
      outlet_.publishRetained(c.topic, "");
  }
}

void Announcer::subscribeConfigs(uint32_t serial) {
  // Subscribing again makes the broker send its retained configs again.
  if (!prefix_.empty()) outlet_.subscribe({DiscoveryConfigFilter(prefix_, serial)});
}

}  // namespace tervano::mqtt
