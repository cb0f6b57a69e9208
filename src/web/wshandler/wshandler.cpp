/*
 * Turns each published text into one shared immutable string, puts a pointer to it into the
 * bounded queue of a subscriber and then wakes that subscriber's write loop through its callback.
 * A full queue loses the message and starts closing that connection instead. The set of
 * subscribers and its mirrored count change together under subscribersMu, which a broadcast holds
 * as well.
 */
#include "web/wshandler/wshandler.h"

#include <utility>

#include "web/wshandler/websocket_session.h"

namespace tervano::wshandler {

Message makeMessage(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

void WsHandler::SubscribeHandler(boost::beast::tcp_stream&& stream,
                                 boost::beast::http::request<boost::beast::http::string_body>&& req) {
  std::make_shared<WebsocketSession>(*this, std::move(stream))->run(std::move(req));
}

void WsHandler::Publish(Message msg) {
  // Held across the whole fan-out so that a subscriber joining meanwhile gets the message either
  // through the set or not at all; PublishTo never waits, so the hold stays short.
  std::lock_guard lk(subscribersMu);
  for (const auto& s : subscribers) PublishTo(s, msg);
}

void WsHandler::PublishJSON(const json::Encoder& value) {
  auto text = json::encode(value);
  if (!text) return;
  Publish(makeMessage(std::move(*text)));
}

// Publish calls this with subscribersMu held, so neither callback may add or delete a subscriber
// before it returns: the mutex is not recursive.
void WsHandler::PublishTo(const std::shared_ptr<Subscriber>& subscriber, Message msg) {
  if (!subscriber->msgs.trySend(std::move(msg))) {
    if (subscriber->closeSlow) subscriber->closeSlow();
    return;
  }
  // Comes after trySend, so the woken loop finds the message already queued.
  if (subscriber->onQueued) subscriber->onQueued();
}

void WsHandler::PublishToJSON(const std::shared_ptr<Subscriber>& subscriber, const json::Encoder& value) {
  auto text = json::encode(value);
  if (!text) return;
  PublishTo(subscriber, makeMessage(std::move(*text)));
}

void WsHandler::addSubscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lk(subscribersMu);
  subscribers.insert(std::move(subscriber));
  count_.store(subscribers.size(), std::memory_order_relaxed);
}

void WsHandler::deleteSubscriber(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lk(subscribersMu);
  subscribers.erase(subscriber);
  count_.store(subscribers.size(), std::memory_order_relaxed);
}

}  // namespace tervano::wshandler
