// WsHandler: the websocket publish/subscribe hub behind "/ws". Producers anywhere in the program queue
// messages for every connected browser or for one; a browser that falls behind is disconnected instead
// of ever making a producer wait.
#pragma once

#include <atomic>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/chan.h"
#include "base/log_throttle.h"
#include "json/json_writer.h"
#include "web/http/connection_table.h"

namespace tervano::wshandler {

// One message for the browsers: immutable bytes, shared by every queue it sits in.
using Message = std::shared_ptr<const std::string>;
Message makeMessage(std::string text);

// A browser with this many messages still unwritten is closed as too slow when one more arrives.
inline constexpr std::size_t kSubscriberQueueCapacity = 10;

// One connected browser as producers see it. Created by the connection once the upgrade succeeded.
struct Subscriber {
  // Messages waiting for the write loop. Producers only trySend: full means "too slow", never a wait.
  Chan<Message> msgs{kSubscriberQueueCapacity};
  // Starts closing the connection with 1008 "connection too slow to keep up with messages" on the
  // connection's strand. Any thread; returns at once; once one close frame went out, later calls
  // send nothing more.
  std::function<void()> closeSlow;
  // Tells the write loop that msgs has something new. Any thread; returns at once.
  std::function<void()> onQueued;
};

struct AcceptOptions {
  // Accept an upgrade whatever its Origin header says (development mode, where the page comes from
  // a separate development server on another port).
  bool InsecureSkipVerify = false;
};

// The hub has no constructor: its owner sets the callback and options before the first connection
// arrives and keeps the hub alive as long as its io_context can run a connection's handlers.
struct WsHandler {
  // Run once per new subscriber, before its write loop takes the first message, on the connection's
  // strand and without any hub lock held. It queues the greeting with PublishTo and then calls
  // `join` once, before it returns (`join` lives only as long as the call); `join` enters the
  // subscriber into the hub's set, so a broadcast can only come after the greeting, as long as the
  // callback holds off its own broadcasts until `join` returned. A callback that does not call
  // `join` has it called right after it returns. Absent: the subscriber joins at once.
  using JoinFunc = std::function<void()>;
  std::function<void(std::shared_ptr<Subscriber>, const JoinFunc& join)> OnNewSubscriber;
  // Absent: the defaults (the Origin check is on).
  std::optional<wshandler::AcceptOptions> AcceptOptions;
  // Websocket places: connections at once that passed the checks of their upgrade, subscribed or
  // still in their handshake. The web server stops counting a connection once it hands it over
  // here, so this is what bounds what a local client opening connection after connection can make
  // the hub hold. A newcomer is never refused for want of a place: the websocket heard from least
  // recently (a ping unanswered, a handshake not finished) loses its place and is dropped.
  std::size_t MaxSessions = 256;
  // A subscriber silent this long gets a ping; one that has answered nothing by the next tick is
  // dropped, so a peer that is gone (or only pretends to be there) holds its place at most twice
  // this long. Browsers answer pings by themselves, even in a hidden tab.
  std::chrono::milliseconds PingInterval = std::chrono::seconds(10);

  // The handler of "/ws": takes over a connection whose upgrade request has been read. The stream's
  // executor must be the connection's strand. Returns at once; the connection then owns itself and
  // leaves the hub when it ends. A refused upgrade is answered with an HTTP error status (403 for a
  // foreign Origin or more than one Origin header, 400 for a Sec-WebSocket-Key that is not 16 bytes
  // in Base64, 400/405/426 for an otherwise malformed upgrade) and logged at error level, at most
  // once a second (log_throttle.h). Every reply to an upgrade request names the server "tervano" and
  // carries "X-Content-Type-Options: nosniff". The hub pings every subscriber that has been silent
  // for a while and drops one that answers nothing (websocket_session.h).
  void SubscribeHandler(boost::beast::tcp_stream&& stream,
                        boost::beast::http::request<boost::beast::http::string_body>&& req);

  // Queues msg for every current subscriber. Any thread; never waits for a browser (holds the
  // hub's lock only while appending to the queues).
  void Publish(Message msg);
  // Encodes once and publishes the text; an encoder that fails sends nothing and logs nothing.
  void PublishJSON(const json::Encoder& value);
  // Queues msg for one subscriber without taking any lock. A full queue drops msg for that
  // subscriber only and starts its closeSlow.
  void PublishTo(const std::shared_ptr<Subscriber>& subscriber, Message msg);
  // As PublishJSON, for one subscriber.
  void PublishToJSON(const std::shared_ptr<Subscriber>& subscriber, const json::Encoder& value);

  // The number of subscribers, so that a producer can skip building a message nobody would get.
  // Any thread, including one that holds a lock ordered before the hub's; never waits.
  std::size_t subscriberCount() const { return count_.load(std::memory_order_relaxed); }
  // Websocket connections alive now, counted from the handover of their upgrade request.
  std::size_t sessionCount() const { return sessions_.load(std::memory_order_relaxed); }

  // Used by the connections: one set operation each under the hub's lock.
  void addSubscriber(std::shared_ptr<Subscriber> subscriber);
  void deleteSubscriber(const std::shared_ptr<Subscriber>& subscriber);
  // Used by the connections: one call each when created and when destroyed.
  void sessionStarted() { sessions_.fetch_add(1, std::memory_order_relaxed); }
  void sessionEnded() { sessions_.fetch_sub(1, std::memory_order_relaxed); }
  // Used by the connections: their places (see MaxSessions). Any thread.
  web::ConnectionTable& places() { return places_; }
  // Used by the connections: the log lines that browsers and other clients can provoke, each kind
  // bound on its own. The hub must outlive the io_contexts that run its connections.
  log::Throttle refusedLines{"refused websocket handshakes"};
  log::Throttle failureLines{"websocket connection failures"};
  log::Throttle dropLines{"websockets dropped"};

 private:
  std::mutex subscribersMu;
  std::set<std::shared_ptr<Subscriber>> subscribers;  // guarded by subscribersMu
  std::atomic<std::size_t> count_{0};  // mirrors subscribers.size(), written under subscribersMu
  std::atomic<std::size_t> sessions_{0};
  web::ConnectionTable places_;
};

}  // namespace tervano::wshandler
