#include "exports/mqtt/mqtt_client.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <exception>
#include <shared_mutex>
#include <vector>

#include "base/chan.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "exports/mqtt/announcer.h"
#include "exports/mqtt/ca_file.h"
#include "exports/mqtt/tls_probe.h"

namespace tervano::mqtt {

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(30);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kReconnectFirstPause = std::chrono::seconds(1);
constexpr auto kReconnectMaxPause = std::chrono::minutes(10);
constexpr int kQos = 0;

// A QoS 0 publish completes once the library has written it to the socket, and fails at once
// while disconnected. The bound only guards the polling loops against a completion that never
// comes (a write stuck in a full socket buffer while the peer dies silently); within one
// keep-alive interval the library pings and finds out.
constexpr auto kPublishWaitLimit = kKeepAlive;
// How long Disconnect waits for the broker to confirm the end of the subscriptions.
constexpr auto kUnsubscribeWait = std::chrono::milliseconds(500);
// How often a wait for a completion looks whether Disconnect has begun.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
// The library's disconnect completes after the quiesce time; this is its slack on top.
constexpr auto kDisconnectSlack = std::chrono::seconds(1);

// How long the look at a refused certificate may take on top of the failed connection.
constexpr auto kProbeLimit = std::chrono::milliseconds(5000);

// The CONNACK return code by which an MQTT 3.1.1 broker refuses the protocol version; only then is
// MQTT 3.1 worth a try. Any other refusal is the broker's answer, and a 3.1 attempt would only
// replace it with "identifier rejected" (3.1 has no empty client identifiers).
constexpr int kUnacceptableProtocolVersion = 1;

// The broker's reasons for refusing a connection, by CONNACK return code.
const char* connackReason(int rc) {
  switch (rc) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "identifier rejected";
    case 3:
      return "server unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorised";
    default:
      return nullptr;
  }
}

// OpenSSL reports "<thread>:error:<code>:<library>:<function>:<reason>:<file>:<line>:"; the reason
// is what a user can act on. Anything else is kept whole.
std::string opensslReason(const std::string& line) {
  const auto at = line.find("error:");
  if (at == std::string::npos) return line;
  std::vector<std::string> fields;
  size_t from = at;
  for (size_t colon; (colon = line.find(':', from)) != std::string::npos; from = colon + 1) {
    fields.push_back(line.substr(from, colon - from));
  }
  fields.push_back(line.substr(from));
  return fields.size() > 4 && !fields[4].empty() ? fields[4] : line.substr(at);
}

}  // namespace

struct Client::Impl {
  Broker broker;
  std::string caFile;
  std::string root;
  // Set first by Disconnect, so that no new publish starts while it ends the client.
  std::atomic<bool> closed{false};
  // Whether the connection is up, so that the lost and regained log lines come once per change;
  // and whether the next connected notice is the one of Connect's own attempt.
  std::atomic<bool> up{false};
  std::atomic<bool> connecting{true};
  // Counts the library's connection-lost notices, so that a publish waiting for its completion
  // stops waiting once the connection it was handed to has gone.
  std::atomic<std::uint64_t> losses{0};
  // The first TLS error of a connection attempt, from the library's network thread; later ones
  // of the same attempt are dropped. Emptied before each attempt.
  Chan<std::string> tlsError{1};
  std::unique_ptr<Announcer> announcer;
  // Publishers share it while they hand a message to the library (not while they wait for its
  // completion); Disconnect takes it alone to end the library's client, which is the only way to
  // stop a reconnect in progress.
  std::shared_timed_mutex mu;
  std::unique_ptr<::mqtt::async_client> cli;  // null once disconnected

  // The announcer's thread uses the library's client, and the client's callbacks use the
  // announcer: the thread ends first, then the client, then the announcer's object.
  ~Impl() {
    if (announcer) announcer->Stop();
    std::unique_lock lock(mu);
    endClient();
  }

  // Under the lock, held alone. The library refuses to drop the callbacks while a connection
  // attempt is under way; its client then ends with them.
  void endClient() {
    if (!cli) return;
    try {
      cli->disable_callbacks();
    } catch (const std::exception&) {
    }
    cli.reset();
  }

  void connected() {
    // The first connection is Connect's own business, and it tells the announcer itself.
    if (connecting.exchange(false)) return;
    if (!up.exchange(true)) LOG_INFO("mqtt connection to %s regained", broker.uri.c_str());
    announcer->Connected();
  }

  void connectionLost(const std::string& cause) {
    losses.fetch_add(1);
    if (!up.exchange(false)) return;
    LOG_WARNING("mqtt connection to %s lost%s", broker.uri.c_str(),
                cause.empty() ? "" : (": " + cause).c_str());
  }

  // Hands the message to the library and waits for it to leave (bounded, and no longer than
  // until Disconnect starts). A failure (not connected) is ignored.
  void publish(const std::string& topic, const std::string& payload, bool retained) {
    ::mqtt::delivery_token_ptr tok;
    const std::uint64_t lossesBefore = losses.load();
    {
      std::shared_lock lock(mu);
      if (!cli) return;
      try {
        tok = cli->publish(topic, payload.data(), payload.size(), kQos, retained);
      } catch (const std::exception&) {
        return;
      }
    }
    // A message handed over just before the connection broke completes only once the library has
    // reconnected, which may take many seconds; a device loop waiting that long would miss its
    // readings. So the wait ends when the connection is lost (the message is then lost like any
    // other while the broker is away), and in slices lets Disconnect end the client meanwhile.
    const auto end = std::chrono::steady_clock::now() + kPublishWaitLimit;
    try {
      while (!tok->wait_for(kWaitSlice) && !closed && losses.load() == lossesBefore &&
             std::chrono::steady_clock::now() < end) {
      }
    } catch (const std::exception&) {
      // Failed after all: lost like any message while the connection is away.
    }
  }

  void publishRetained(const std::string& topic, const std::string& payload) {
    // Not connected: the reconnect sends it again.
    publish(topic, payload, true);
  }

  // Does not wait for the broker's answer: nothing depends on it, and a subscription sent as the
  // connection breaks would never be answered.
  void subscribe(const std::vector<std::string>& filters) {
    std::shared_lock lock(mu);
    if (!cli) return;
    try {
      for (const auto& f : filters) cli->subscribe(f, kQos);
    } catch (const std::exception&) {
      // Not connected: the reconnect subscribes again.
    }
  }

  // Waits for the broker's answers (bounded): until they have come, the broker may still send
  // what matched, and a write that meets the closed connection makes it a broken one.
  void unsubscribe(const std::vector<std::string>& filters) {
    std::vector<::mqtt::token_ptr> toks;
    {
      std::shared_lock lock(mu);
      if (!cli) return;
      try {
        for (const auto& f : filters) toks.push_back(cli->unsubscribe(f));
      } catch (const std::exception&) {
        // Not connected: nothing to end.
      }
    }
    const auto end = std::chrono::steady_clock::now() + kUnsubscribeWait;
    try {
      for (const auto& tok : toks) tok->wait_until(end);
    } catch (const std::exception&) {
    }
  }

  // The library's error, then the broker's reason for a refusal, or for a TLS failure the
  // certificate's problem or else OpenSSL's reason.
  std::string describe(const ::mqtt::exception& e) {
    std::string why = e.what();
    if (const char* reason = connackReason(e.get_return_code())) why += strprintf(": %s", reason);
    const auto tls = tlsError.tryRecv();
    if (broker.tls && e.get_return_code() == MQTTASYNC_FAILURE) {
      if (const auto problem = CertificateProblem(broker.host, broker.port, caFile, kProbeLimit)) {
        why += ": broker certificate refused: " + *problem;
      } else if (tls) {
        why += ": TLS: " + opensslReason(*tls);
      }
    }
    return strprintf("mqtt connect to %s: %s", broker.uri.c_str(), why.c_str());
  }

  void connect(const ::mqtt::connect_options& opts) {
    while (tlsError.tryRecv()) {
    }
    cli->connect(opts)->wait();
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Connect(const Config& config) {
  auto broker = ParseBroker(config.broker);
  if (!broker) return broker.error();
  if (!config.discoveryPrefix.empty()) {
    if (const auto problem = TopicPrefixProblem(config.discoveryPrefix)) {
      return Failure{
          strprintf("mqtt discovery prefix %s: %s", quote(config.discoveryPrefix).c_str(), problem->c_str())};
    }
  }
  if (!config.caFile.empty()) {
    // Checked with any broker: a file that cannot be used is a mistake even where it is not needed.
    if (const auto problem = CaFileProblem(config.caFile)) {
      return Failure{strprintf("mqtt connect to %s: CA file %s: %s", broker->uri.c_str(),
                               quote(config.caFile).c_str(), problem->c_str())};
    }
    if (!broker->tls) {
      LOG_WARNING("the CA file %s is for TLS brokers; %s does not use TLS", quote(config.caFile).c_str(),
                  broker->shown.c_str());
    }
  }

  auto impl = std::make_unique<Impl>();
  Impl* const self = impl.get();
  self->broker = std::move(*broker);
  self->caFile = config.caFile;
  self->root = config.availabilityRoot.empty() ? LocalAvailabilityRoot() : config.availabilityRoot;
  self->announcer = std::make_unique<Announcer>(
      Announcer::Outlet{[self](const std::string& topic, const std::string& payload) {
                          self->publishRetained(topic, payload);
                        },
                        [self](const std::vector<std::string>& filters) { self->subscribe(filters); },
                        [self](const std::vector<std::string>& filters) { self->unsubscribe(filters); }},
      self->root, config.discoveryPrefix);
  try {
    // No persistence: the library refuses an empty client identifier with file persistence, and
    // QoS 0 keeps nothing worth storing. Publishing while disconnected stays off (the default),
    // so lost messages fail at once instead of queueing.
    self->cli =
        std::make_unique<::mqtt::async_client>(self->broker.uri, "", ::mqtt::create_options(), nullptr);
    self->cli->set_connected_handler([self](const std::string&) { self->connected(); });
    self->cli->set_connection_lost_handler([self](const std::string& cause) { self->connectionLost(cause); });
    self->cli->set_message_callback([self](::mqtt::const_message_ptr m) {
      self->announcer->OnMessage(m->get_topic(), m->get_payload_str(), m->is_retained());
    });

    ::mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_keep_alive_interval(kKeepAlive);
    opts.set_connect_timeout(kConnectTimeout);
    opts.set_automatic_reconnect(kReconnectFirstPause, kReconnectMaxPause);
    opts.set_will(::mqtt::will_options(ProgramStatusTopic(self->root), std::string(kOffline), kQos, true));
    if (self->broker.user) {
      opts.set_user_name(*self->broker.user);
      if (const auto& password = self->broker.password ? self->broker.password : config.password) {
        opts.set_password(*password);
      }
    }
    if (self->broker.tls) {
      // The system's roots unless a CA file is given (which then replaces them), and the
      // certificate must name the host we asked for.
      ::mqtt::ssl_options ssl;
      ssl.set_enable_server_cert_auth(true);
      ssl.set_verify(true);
      if (!config.caFile.empty()) ssl.set_trust_store(config.caFile);
      ssl.set_error_handler([self](const std::string& msg) { self->tlsError.trySend(msg); });
      opts.set_ssl(std::move(ssl));
    }
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    self->up = true;  // from the first connection on, a loss is news
    try {
      self->connect(opts);
    } catch (const ::mqtt::exception& e) {
      if (e.get_return_code() != kUnacceptableProtocolVersion) throw;
      opts.set_mqtt_version(MQTTVERSION_3_1);
      self->connect(opts);
    }
    // Before the first module's messages: "online" and the subscriptions.
    self->announcer->Started();
    return std::unique_ptr<Client>(new Client(std::move(impl)));
  } catch (const ::mqtt::exception& e) {
    return Failure{self->describe(e)};
  } catch (const std::exception& e) {
    return Failure{strprintf("mqtt connect to %s: %s", self->broker.uri.c_str(), e.what())};
  }
}

void Client::PublishDevice(const readings::DevicePtr& module) {
  if (impl_->closed) return;
  impl_->announcer->Announce(module);
}

void Client::DeviceGone(uint32_t serial) {
  if (impl_->closed) return;
  impl_->announcer->Gone(serial);
}

void Client::PublishValue(const std::string& topic, const std::string& text, const std::string& unit,
                          std::chrono::system_clock::time_point t) {
  if (impl_->closed) return;
  // Disconnected or reconnecting: the message is lost and the loop goes on, without a word, since
  // a broker that is away would otherwise log one line per value.
  impl_->publish(topic, ValuePayload(text, unit, t), false);
}

void Client::PublishRetained(const std::string& topic, const std::string& payload) {
  if (impl_->closed) return;
  impl_->publish(topic, payload, true);
}

void Client::Disconnect(std::chrono::milliseconds quiesce) {
  if (impl_->closed.exchange(true)) return;
  // A clean disconnect does not fire the last will, so the program says "offline" itself. With
  // `closed` set the announcer only hands its messages over; on a busy machine that may still take
  // a moment, and a message handed over late would miss the connection.
  impl_->announcer->Shutdown(quiesce + kDisconnectSlack);
  {
    std::shared_lock lock(impl_->mu);
    if (!impl_->cli) return;
    try {
      impl_->cli->disconnect(quiesce)->wait_for(quiesce + kDisconnectSlack);
    } catch (const std::exception&) {
      // Not connected (the broker is away): nothing to send.
    }
  }
  // A disconnect while the broker is away leaves the library reconnecting; only ending its client
  // stops that. Publishers hold the lock only while handing a message over, so the slack is ample.
  std::unique_lock lock(impl_->mu, std::defer_lock);
  if (lock.try_lock_for(kDisconnectSlack)) {
    impl_->endClient();
  }
}

bool Client::Connected() const { return !impl_->closed && impl_->up; }

const std::string& Client::availabilityRoot() const { return impl_->root; }

}  // namespace tervano::mqtt
