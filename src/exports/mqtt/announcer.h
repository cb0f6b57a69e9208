// Announcer: keeps what the broker holds retained for this program up to date — the program's
// status, and per module its announcement, its discovery configs and its availability — and sends
// it all again whenever the broker may have lost it (a reconnect) or a home-automation server asks
// for it (its "online" birth message). It also clears the retained configs of a present module that
// are not current (channels of an earlier layout, ids of earlier versions), which it learns from a
// subscription to the module's config topics. It owns the set of present modules; one thread of its
// own does every retained publish, so they reach the broker in the order the events happened.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "readings/device_record.h"

namespace tervano::mqtt {

class Announcer {
 public:
  // The way out to the broker, used from the announcer's thread only.
  struct Outlet {
    // Publishes one retained message and waits until it has left (bounded); a failure (not
    // connected) is ignored: the next reconnect sends everything again.
    std::function<void(const std::string& topic, const std::string& payload)> publishRetained;
    // Subscribes to the filters without waiting for the broker's answer; failures ignored.
    std::function<void(const std::vector<std::string>& filters)> subscribe;
    // Ends the subscriptions and waits for the broker's answer (bounded); failures ignored.
    std::function<void(const std::vector<std::string>& filters)> unsubscribe;
  };

  // `availabilityRoot`: see AvailabilityRoot; an empty `discoveryPrefix` sends no discovery
  // configs and does not listen for the server's birth message. Starts the thread.
  Announcer(Outlet outlet, std::string availabilityRoot, std::string discoveryPrefix);
  // Stop(), then the announcer is gone.
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  // The filters to subscribe to after every connect: the module status topics of this computer
  // (to correct a stale "online" left by an earlier run), and the server's birth topic. Each
  // present module's config filter (DiscoveryConfigFilter) comes on top, after its configs.
  std::vector<std::string> Filters() const;

  // From a polling loop once its module is set up: the announcement on DeviceTopic, the
  // discovery configs (and empty retained messages for the configs of its serial's earlier
  // layout that are no longer current), then the module's "online", all retained, and then the
  // subscription to its config filter. Returns once they have been handed to the broker (or at
  // once after Shutdown). Any thread.
  void Announce(readings::DevicePtr module);
  // From a polling loop when its module is gone: "offline" on the module's status topic, unless
  // another loop still has a module of that serial. Returns like Announce. Any thread.
  void Gone(uint32_t serial);

  // The first connection is up: "online" on the program's status and the subscriptions. Returns
  // once they have been handed to the broker, so that they come before any module's messages.
  void Started();

  // From the client library's callbacks; never wait.
  // A reconnection: "online" on the program's status, the subscriptions, and every present
  // module's messages again.
  void Connected();
  // A message on a subscribed topic: the server's "online" sends the configs again; a retained
  // "online" for a module that is not present here (an earlier run ended without saying so) is
  // answered with "offline"; a retained config of a present module that is not one of its current
  // configs is cleared with an empty retained message.
  void OnMessage(std::string_view topic, std::string_view payload, bool retained);

  // Ends the subscriptions, then "offline" for every present module and for the program; waits
  // at most `limit`. Later calls do nothing. Any thread.
  void Shutdown(std::chrono::milliseconds limit);
  // Ends the thread (after the message in hand) without sending anything more. Idempotent.
  void Stop();

 private:
  enum class Kind { Wake, Session, Announce, Gone, Stale, Shutdown };
  struct Request {
    Kind kind = Kind::Wake;
    readings::DevicePtr module;        // Announce
    uint32_t serial = 0;               // Gone, Stale
    std::shared_ptr<Chan<bool>> done;  // the caller's own reply slot; null when nobody waits
  };
  struct ConfigSeen {
    uint32_t serial = 0;
    std::string topic;
  };
  struct Present {
    readings::DevicePtr module;
    int loops = 0;  // polling loops with a module of this serial (two devices may share one)
    std::set<std::string> configTopics;  // its current configs, once sent
  };

  void run();
  void handle(Request& r);
  bool call(Request r, std::chrono::steady_clock::duration limit);
  void session();
  void publishModule(Present& p);
  void publishConfigs(Present& p);
  void subscribeConfigs(uint32_t serial);
  void clearStaleConfigs();

  // A full queue holds a polling loop's Announce or Gone back until there is room; a stale-module
  // notice from the network thread is then dropped (the next reconnect sees the stale status again).
  static constexpr std::size_t kQueueCapacity = 64;
  // Retained configs come in a burst after each config subscription, the current ones included: a
  // module's 255 channels, over a dozen times. Beyond that they are dropped: the module's next
  // announcement or the next reconnect brings them again.
  static constexpr std::size_t kConfigsSeenCapacity = 4096;

  const Outlet outlet_;
  const std::string root_;
  const std::string prefix_;
  Chan<Request> requests_{kQueueCapacity};
  // Set by the network thread's callbacks, taken by the announcer's thread after each request,
  // so that a burst of them costs one round and a full queue loses none.
  std::atomic<bool> connectedDue_{false};
  std::atomic<bool> serverOnlineDue_{false};
  // Retained configs the broker sent, from the network thread to the announcer's, which takes them
  // all after each request; apart from the queue so that a burst of them does not fill it.
  std::mutex configsSeenMu_;
  std::vector<ConfigSeen> configsSeen_;  // guarded by configsSeenMu_
  std::map<uint32_t, Present> modules_;  // the announcer's thread only
  bool shutDown_ = false;                // the announcer's thread only
  std::thread thread_;                   // last: starts once everything above exists
};

}  // namespace tervano::mqtt
