// The process's one MQTT client (created only with --mqtt): announces every module on "/kvo/%d"
// and publishes every channel value on "/kvo/%d/%s"; keeps the program's and each module's
// availability retained at the broker, with a last will for the program; with a discovery prefix,
// also a home-automation config per channel. Topics and payloads: messages.h and discovery.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "exports/mqtt/broker.h"
#include "exports/mqtt/messages.h"
#include "readings/device_record.h"

namespace tervano::mqtt {

// Members left out of a designated initializer keep these defaults.
struct Config {
  std::string broker = "tcp://localhost:1883";  // the --broker option, see ParseBroker
  // A PEM file of the certificate authorities to trust for a TLS broker instead of the system's.
  std::string caFile = {};
  // The password for a user named in the broker URI without one (from the environment, so that it
  // stays out of the process list). A password in the URI wins.
  std::optional<std::string> password = {};
  // The discovery prefix (DiscoveryPrefixFromOption of --mqtt-discovery); empty: no discovery.
  std::string discoveryPrefix = {};
  std::string availabilityRoot = {};  // empty: LocalAvailabilityRoot()
};

// Every operation is safe from several threads at once; the client runs its own network threads.
// Publishing waits (at most 30 s) until the message is written to the network; while the
// connection is lost (it reconnects by itself, first at once, then after pauses of 1 s doubling up
// to 10 minutes) a publish fails at once and the message is lost. A lost connection is logged as a
// warning, the reconnection at info level, once each.
class Client {
 public:
  // Reads the broker option, creates the client (empty client identifier, clean session,
  // keep-alive 30 s, connect time-out 30 s, the last will "offline" retained on the program's
  // status topic, the URI's user name and password, for TLS the system's authorities or the CA
  // file and a check that the certificate names the host, automatic reconnect) and waits for the
  // first connection, which is not retried. MQTT 3.1.1 first, 3.1 only when the broker refuses
  // the protocol version.
  // On failure returns ParseBroker's error, a refused discovery prefix, a CA file that cannot be
  // used ("mqtt connect to <uri>: CA file \"<path>\": <CaFileProblem>"), or
  // "mqtt connect to <uri>: <library's error>" followed, for a refused connection, by the
  // broker's reason ("...: CONNACK return code: not authorised") and, for a refused certificate,
  // by OpenSSL's reason. No error holds a password.
  static Result<std::unique_ptr<Client>> Connect(const Config& config);

  // Only once no thread publishes any more (the program keeps the client until it exits).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A module that has been set up: its announcement on DeviceTopic, its discovery configs and its
  // "online", all retained, and sent again after every reconnect. Waits until they have been
  // handed on; failures are ignored.
  void PublishDevice(const readings::DevicePtr& module);
  // The module's polling loop has ended: "offline" on its status topic (retained).
  void DeviceGone(uint32_t serial);
  // One channel value: ValuePayload(text, unit, t) on `topic` (the channel's entry of ValueTopics).
  // QoS 0, not retained; waits for completion; a failure is ignored.
  void PublishValue(const std::string& topic, const std::string& text, const std::string& unit,
                    std::chrono::system_clock::time_point t);
  // One retained message of another part (the alarms' states): waits until it has been handed on
  // (at most 30 s); while disconnected it is lost. Any thread that may wait.
  void PublishRetained(const std::string& topic, const std::string& payload);
  // "offline" for the modules and the program, then DISCONNECT when connected; waits for pending
  // work at most `quiesce`, closes the connection and stops reconnecting. Returns within about
  // 2 × quiesce + 3 s. Later publishes and disconnects return at once and do nothing.
  void Disconnect(std::chrono::milliseconds quiesce);

  // Whether the connection is up (from the first connection on, until it is lost). Any thread.
  bool Connected() const;

  // The root of the availability topics in use ("tervano/<host>").
  const std::string& availabilityRoot() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervano::mqtt
