// A real mosquitto broker on a free port of 127.0.0.1, started and stopped by a test or benchmark,
// and a subscriber that collects what the broker delivers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tervano::testing {

class MosquittoBroker {
 public:
  // Picks a free port and writes the configuration ("listener <port> 127.0.0.1", anonymous
  // access) into a fresh temporary directory, followed by `extraConfig` (lines for the listener,
  // such as TLS files, named relative to the directory). Does not start the broker.
  explicit MosquittoBroker(std::string extraConfig = "");
  // Stops the broker and removes the directory.
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts /usr/sbin/mosquitto on the port and waits (up to 5 s) until it accepts connections.
  // False, with the reason in lastError(), when it exits or never accepts. Restartable after
  // stop() on the same port.
  bool start();
  // SIGTERM and wait for the process; nothing when not running.
  void stop();

  int port() const { return port_; }
  // "tcp://127.0.0.1:<port>"
  std::string uri() const;
  // The temporary directory; tests may put files (certificates) there before start().
  const std::string& dir() const { return dir_; }
  const std::string& lastError() const { return lastError_; }
  // The broker's own log (standard output and error of every start).
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string lastError_;
};

// Publishes one QoS 0 message from a client of its own (plain socket, MQTT 3.1.1) and leaves
// with DISCONNECT, so the broker has taken the message when this returns. False when the broker
// refuses or the connection fails.
bool PublishOnce(int port, const std::string& topic, const std::string& payload, bool retained);

// One message as the broker delivered it.
struct Delivered {
  std::string topic;
  std::string payload;
  int qos = -1;
  bool retained = true;
};

// A subscriber on its own plain socket (MQTT 3.1.1, no keep-alive) that reads what the broker
// delivers for `filter`.
class Subscriber {
 public:
  // Connects and subscribes; the subscription is in force when the constructor returns.
  // ok() is false (and error() says why) when either fails.
  Subscriber(int port, const std::string& filter);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The next message, or nullopt after `limit` without one (or when the connection is gone).
  std::optional<Delivered> next(std::chrono::milliseconds limit = std::chrono::seconds(3));

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace tervano::testing
