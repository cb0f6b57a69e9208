#include "exports/mqtt/mqtt_client.h"

#include <mqtt/async_client.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "base/strfmt.h"
#include "json/utf8.h"

namespace tervano::mqtt {

namespace {

constexpr const char* kNoServers = "no servers defined to connect to";
constexpr const char* kUnknownProtocol = "unknown protocol";

constexpr auto kKeepAlive = std::chrono::seconds(30);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kReconnectFirstPause = std::chrono::seconds(1);
constexpr auto kReconnectMaxPause = std::chrono::minutes(10);
constexpr int kQos = 0;
constexpr bool kRetained = false;

// A QoS 0 publish completes once the library has written it to the socket, and fails at once
// while disconnected. The bound only guards the polling loops against a completion that never
// comes (a write stuck in a full socket buffer while the peer dies silently); within one
// keep-alive interval the library pings and finds out.
constexpr auto kPublishWaitLimit = kKeepAlive;
// The library's disconnect completes after the quiesce time; this is its slack on top.
constexpr auto kDisconnectSlack = std::chrono::seconds(1);

enum class Transport { Tcp, Tls, Ws, Wss, Unix };

struct SchemeEntry {
  std::string_view scheme;
  Transport transport;
};

constexpr std::array kSchemes = {
    SchemeEntry{"tcp", Transport::Tcp},      SchemeEntry{"mqtt", Transport::Tcp},
    SchemeEntry{"ssl", Transport::Tls},      SchemeEntry{"tls", Transport::Tls},
    SchemeEntry{"tcps", Transport::Tls},     SchemeEntry{"mqtts", Transport::Tls},
    SchemeEntry{"mqtt+ssl", Transport::Tls}, SchemeEntry{"ws", Transport::Ws},
    SchemeEntry{"wss", Transport::Wss},      SchemeEntry{"unix", Transport::Unix},
};

struct Uri {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 literal keeps its brackets
  std::string port;    // digits, or empty
  std::string rest;    // path and query
};

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Percent signs must start a two-digit escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool validRegName(std::string_view host) {
  for (char c : host) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) ||
                    std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return validEscapes(host);
}

// "scheme://[userinfo@]host[:port][/path][?query][#fragment]"; nullopt when it is not one.
std::optional<Uri> parseUri(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  if (const auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);

  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Uri uri;
  for (size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    uri.scheme += static_cast<char>(std::tolower(c));
  }
  s.remove_prefix(colon + 1);
  if (!s.starts_with("//")) return std::nullopt;  // no authority, so no host to connect to
  s.remove_prefix(2);

  const auto authEnd = s.find_first_of("/?");
  std::string_view auth = s.substr(0, authEnd);
  if (authEnd != std::string_view::npos) uri.rest = std::string(s.substr(authEnd));
  if (!validEscapes(uri.rest)) return std::nullopt;
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);

  std::string_view hostPart = auth, portPart;
  if (auth.starts_with('[')) {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostPart = auth.substr(0, close + 1);
    const std::string_view after = auth.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) portPart = after.substr(1);
    for (char c : hostPart.substr(1, hostPart.size() - 2)) {
      if (!isHex(c) && c != ':' && c != '.' && c != '%') return std::nullopt;
    }
  } else {
    if (const auto pc = auth.rfind(':'); pc != std::string_view::npos) {
      hostPart = auth.substr(0, pc);
      portPart = auth.substr(pc + 1);
    }
    if (!validRegName(hostPart)) return std::nullopt;
  }
  if (portPart.size() > 5) return std::nullopt;
  for (char c : portPart) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (!portPart.empty() && std::atoi(std::string(portPart).c_str()) > 65535) return std::nullopt;
  uri.host = std::string(hostPart);
  uri.port = std::string(portPart);
  return uri;
}

Transport transportOf(const std::string& uri) {
  return uri.starts_with("ssl://") || uri.starts_with("wss://") ? Transport::Tls : Transport::Tcp;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

void appendJsonStringBody(std::string& out, std::string_view s) {
  while (!s.empty()) {
    const auto [cp, size] = json::utf8::decode(s);
    if (cp == json::utf8::kInvalid) {
      out += "\\ufffd";
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20) {
      out += strprintf("\\u%04x", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
}

// What a broker refuses in a topic name and answers by closing the connection: the wildcards,
// NUL, the control characters of both ranges, non-characters and ill-formed UTF-8.
bool refusedInTopic(char32_t cp) {
  return cp == json::utf8::kInvalid || cp == '+' || cp == '#' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
         (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace

Result<std::string> PrepareBroker(const std::string& option) {
  std::string text = option;
  if (text.starts_with(':')) text = "127.0.0.1" + text;
  if (text.find("://") == std::string::npos) text = "tcp://" + text;
  const auto uri = parseUri(text);
  if (!uri) return Failure{kNoServers};

  const SchemeEntry* entry = nullptr;
  for (const auto& e : kSchemes) {
    if (e.scheme == uri->scheme) entry = &e;
  }
  if (entry == nullptr) return Failure{kUnknownProtocol};
  // A local socket names its path, not a host.
  if (entry->transport == Transport::Unix) {
    return Failure{strprintf("unix socket brokers are not supported: %s", option.c_str())};
  }
  if (uri->host.empty() || uri->host == "[]") return Failure{kNoServers};
  const auto hostPort = [&](const char* defaultPort) {
    return uri->host + ":" + (uri->port.empty() ? std::string(defaultPort) : uri->port);
  };
  switch (entry->transport) {
    case Transport::Tcp:
      return "tcp://" + hostPort("1883");
    case Transport::Tls:
      return "ssl://" + hostPort("8883");
    case Transport::Ws:
    case Transport::Wss:
      return uri->scheme + "://" + uri->host + (uri->port.empty() ? "" : ":" + uri->port) + uri->rest;
    case Transport::Unix:
      break;
  }
  return Failure{kUnknownProtocol};
}

std::string DeviceTopic(uint32_t serial) { return strprintf("/kvo/%u", serial); }

std::string ValueTopic(uint32_t serial, const std::string& name) {
  std::string topic = DeviceTopic(serial) + "/";
  std::string_view s = name;
  while (!s.empty()) {
    const auto [cp, size] = json::utf8::decode(s);
    if (refusedInTopic(cp)) {
      topic += '_';
    } else {
      topic.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  return topic;
}

std::string ValuePayload(const std::string& text, const std::string& unit,
                         std::chrono::system_clock::time_point t) {
  std::string out = "{\"value\": ";
  out += isJsonNumber(text) ? text : std::string("null");
  out += ", \"unit\": \"";
  appendJsonStringBody(out, unit);
  out += "\", \"time\": \"";
  out += Rfc1123z(t);
  out += "\"}";
  return out;
}

std::string Rfc1123z(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm lt{};
  localtime_r(&tt, &lt);
  const long offsetMin = lt.tm_gmtoff / 60;
  const long absMin = offsetMin < 0 ? -offsetMin : offsetMin;
  return strprintf("%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[lt.tm_wday], lt.tm_mday,
                   kMonths[lt.tm_mon], lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec,
                   offsetMin < 0 ? '-' : '+', absMin / 60, absMin % 60);
}

struct Client::Impl {
  // Set first by Disconnect, so that no new publish starts while it ends the client.
  std::atomic<bool> closed{false};
  // Publishers share it for the whole publish; Disconnect takes it alone to end the library's
  // client, which is the only way to stop a reconnect in progress.
  std::shared_timed_mutex mu;
  std::unique_ptr<::mqtt::async_client> cli;  // null once disconnected
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Connect(const std::string& brokerOption) {
  auto uri = PrepareBroker(brokerOption);
  if (!uri) return uri.error();
  try {
    // No persistence: the library refuses an empty client identifier with file persistence, and
    // QoS 0 keeps nothing worth storing. Publishing while disconnected stays off (the default),
    // so lost messages fail at once instead of queueing.
    auto impl = std::make_unique<Impl>();
    impl->cli = std::make_unique<::mqtt::async_client>(*uri, "", ::mqtt::create_options(), nullptr);

    ::mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_keep_alive_interval(kKeepAlive);
    opts.set_connect_timeout(kConnectTimeout);
    opts.set_mqtt_version(MQTTVERSION_DEFAULT);  // 3.1.1, then 3.1 when the broker refuses it
    opts.set_automatic_reconnect(kReconnectFirstPause, kReconnectMaxPause);
    if (transportOf(*uri) == Transport::Tls) {
      // The system's roots, and the certificate must name the host we asked for.
      ::mqtt::ssl_options ssl;
      ssl.set_enable_server_cert_auth(true);
      ssl.set_verify(true);
      opts.set_ssl(std::move(ssl));
    }
    impl->cli->connect(opts)->wait();
    return std::unique_ptr<Client>(new Client(std::move(impl)));
  } catch (const std::exception& e) {
    return Failure{strprintf("mqtt connect to %s: %s", uri->c_str(), e.what())};
  }
}

void Client::publish(const std::string& topic, const std::string& payload) {
  if (impl_->closed) return;
  std::shared_lock lock(impl_->mu);
  if (!impl_->cli) return;
  try {
    auto tok = impl_->cli->publish(topic, payload.data(), payload.size(), kQos, kRetained);
    tok->wait_for(kPublishWaitLimit);
  } catch (const std::exception&) {
    // Disconnected or reconnecting: the message is lost and the loop goes on, without a word,
    // since a broker that is away would otherwise log one line per value.
  }
}

void Client::PublishDevice(uint32_t serial, const std::string& json) { publish(DeviceTopic(serial), json); }

void Client::PublishValue(uint32_t serial, const std::string& name, const std::string& text,
                          const std::string& unit, std::chrono::system_clock::time_point t) {
  publish(ValueTopic(serial, name), ValuePayload(text, unit, t));
}

void Client::Disconnect(std::chrono::milliseconds quiesce) {
  impl_->closed = true;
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
  // stops that. A publish still waiting for its completion may hold this up; after the slack the
  // client is left as it is, disconnected, for the process to end.
  std::unique_lock lock(impl_->mu, std::defer_lock);
  if (lock.try_lock_for(kDisconnectSlack)) impl_->cli.reset();
}

}  // namespace tervano::mqtt
