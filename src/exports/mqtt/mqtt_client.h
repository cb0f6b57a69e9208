// The process's one MQTT client (created only with --mqtt): announces every device on "/kvo/%d" and
// publishes every channel value on "/kvo/%d/%s". Nothing is subscribed and nothing is received.
// Also the topic and payload builders, so that what subscribers see can be tested without a broker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace tervano::mqtt {

// The broker option as the client library gets it:
//  - ":1883" becomes "tcp://127.0.0.1:1883"; a text without "://" gets "tcp://" in front;
//  - the scheme selects the transport: tcp and mqtt give "tcp://", ssl, tls, tcps, mqtts and
//    mqtt+ssl give "ssl://" (TLS), ws and wss stay (websocket, path and query kept);
//  - only scheme, host and port are kept for TCP and TLS (user info and path are dropped); a missing
//    port becomes 1883 for TCP and 8883 for TLS.
// Errors: "no servers defined to connect to" for a text that is no URI or names no host;
// "unknown protocol" for any other scheme; "unix" fails with its own text (the client library
// has no local sockets).
Result<std::string> PrepareBroker(const std::string& option);

// "/kvo/%d" with the serial number.
std::string DeviceTopic(uint32_t serial);
// "/kvo/%d/%s" with the serial number and the channel name. "+", "#", control characters (NUL
// and the rest of C0, DEL, C1), Unicode non-characters and bytes that are not UTF-8 each become "_"
// (the broker drops the whole connection for a publish with any of them); "/" stays, so such a
// name spans topic levels. An empty name gives a topic that ends in "/".
std::string ValueTopic(uint32_t serial, const std::string& name);
// "{\"value\": %s, \"unit\": \"%s\", \"time\": \"%s\"}" with the formatted value, the unit and
// Rfc1123z(t). The blanks are part of the format. A value text that is no JSON number ("NaN",
// "+Inf", "-Inf", empty) is written as null; in the unit, " and \ are escaped, control characters
// written as \u00XX and bytes that are not UTF-8 as \ufffd, so that the payload is always JSON.
std::string ValuePayload(const std::string& text, const std::string& unit,
                         std::chrono::system_clock::time_point t);
// Local time in the RFC 1123 form with a numeric zone: "Tue, 21 Sep 2021 17:24:21 +0200".
std::string Rfc1123z(std::chrono::system_clock::time_point t);

// Every operation is safe from several threads at once; the client runs its own network threads.
// Publishing waits (at most 30 s) until the message is written to the network; while the
// connection is lost (it reconnects by itself, first at once, then after pauses of 1 s doubling up
// to 10 minutes) a publish fails at once and the message is lost.
class Client {
 public:
  // Prepares the broker option, creates the client (empty client identifier, clean session,
  // keep-alive 30 s, connect time-out 30 s, MQTT 3.1.1 and then 3.1 when the broker refuses,
  // automatic reconnect) and waits for the first connection, which is not retried.
  // On failure returns the broker preparation's error, or "mqtt connect to <uri>: <library's
  // error>" (for example "... MQTT error [-1]: TCP/TLS connect failure" when nothing listens).
  static Result<std::unique_ptr<Client>> Connect(const std::string& brokerOption);

  // Only once no thread publishes any more (the program keeps the client until it exits).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The device announcement: DeviceTopic(serial) with the device's compact JSON text. QoS 0, not
  // retained; waits for completion; a failure is ignored.
  void PublishDevice(uint32_t serial, const std::string& json);
  // One channel value: ValueTopic(serial, name) with ValuePayload(text, unit, t). QoS 0, not
  // retained; waits for completion; a failure is ignored.
  void PublishValue(uint32_t serial, const std::string& name, const std::string& text,
                    const std::string& unit, std::chrono::system_clock::time_point t);
  // Sends DISCONNECT when connected, waits for pending work at most `quiesce`, closes the
  // connection and stops reconnecting. Returns within about quiesce + 2 s. Later publishes and
  // disconnects return at once and do nothing.
  void Disconnect(std::chrono::milliseconds quiesce);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  void publish(const std::string& topic, const std::string& payload);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tervano::mqtt
