/*
 * Runs a real mosquitto process for a test and offers small MQTT clients to publish to it and
 * listen on it. The broker object owns a temporary directory with configuration and log, and
 * start() and stop() may alternate on the same port and directory. start() counts as successful
 * only when the log says so. PublishOnce() and Subscriber share connectPlain(), which returns a
 * descriptor only after the broker has accepted the client; from then on the caller must close it.
 */
#include "support/mosquitto_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "support/free_port.h"
#include "support/mqtt_wire.h"

extern char** environ;

namespace tervano::testing {

namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr auto kStartLimit = std::chrono::seconds(5);

// Written by mosquitto once every listener is open.
bool saysRunning(std::string_view log) {
  // Checks each version line, since the one logged at startup ends in "starting" and must not
  // count. Text after the last line feed is checked as well.
  for (std::size_t at = log.find("mosquitto version "); at != std::string_view::npos;
       at = log.find("mosquitto version ", at + 1)) {
    const std::size_t end = log.find('\n', at);
    const std::string_view line = log.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.ends_with(" running")) return true;
  }
  return false;
}

// A broker drops an existing client when another connects with the same identifier. The process id
// separates parallel test programs, the counter the clients within one.
std::string uniqueClientId() {
  static std::atomic<int> counter{0};
  return "tervano-test-sub-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

MosquittoBroker::MosquittoBroker(std::string extraConfig) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tervano-mqtt-XXXXXX").string();
  // mkdtemp() writes the final name over the X characters in place. On failure dir_ stays empty,
  // which makes start() refuse and the destructor leave the file system alone.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    lastError_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  // Started as root, mosquitto reads its listener files as its own unprivileged user.
  std::filesystem::permissions(dir_,
                               std::filesystem::perms::others_read | std::filesystem::perms::others_exec |
                                   std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
                               std::filesystem::perm_options::add);
  port_ = freePort();
  // The stream is closed when the constructor ends, so the configuration is complete on disk
  // before start() can run.
  std::ofstream conf(dir_ + "/mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n" << extraConfig;
}

MosquittoBroker::~MosquittoBroker() {
  // The broker must be gone before its directory is removed, or it could still write there. The
  // error_code overload keeps remove_all() from reporting a failure by throwing out of the
  // destructor.
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string MosquittoBroker::uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::string MosquittoBroker::log() const {
  // Before the first start there is no log file, and the result is an empty string.
  std::ifstream in(dir_ + "/mosquitto.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool MosquittoBroker::start() {
  if (pid_ > 0) return true;
  if (dir_.empty() || port_ == 0) {
    lastError_ = "no directory or port";
    return false;
  }
  const std::string conf = dir_ + "/mosquitto.conf";
  const std::string logPath = dir_ + "/mosquitto.log";
  // A restart appends to the log: only this start's lines count.
  const std::size_t logBefore = log().size();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added, so standard error follows standard output into
  // the log.
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  // Files named in the extra configuration are relative to the directory.
  posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
  // The test process may block signals for its own threads; the broker must see SIGTERM.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string prog = kMosquitto, flag = "-c";
  std::string confArg = conf;
  char* argv[] = {prog.data(), flag.data(), confArg.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, kMosquitto, &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // The value of pid_ is unspecified after a failed spawn; -1 keeps stop() from signalling some
    // unrelated process.
    pid_ = -1;
    lastError_ = "cannot start " + std::string(kMosquitto);
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // WNOHANG returns 0 while the broker runs. Its own id means it has exited and been reaped, so
    // pid_ is cleared before the number can belong to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      lastError_ = "mosquitto exited: " + log();
      return false;
    }
    // Its own word, not a connection to the port: another program may have taken the port
    // between freePort() and the broker's bind, and would then answer in its place.
    const std::string text = log();
    // With 900 bytes logged by earlier starts, the search begins at byte 900, so an old "running"
    // line cannot match. The min() keeps substr() from throwing if the log has become shorter.
    if (saysRunning(std::string_view(text).substr(std::min(logBefore, text.size())))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  lastError_ = "mosquitto did not say it runs: " + log();
  return false;
}

void MosquittoBroker::stop() {
  // The guard matters because kill() takes 0 and negative ids as process groups or, for -1, as
  // every process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

namespace {

// A plain MQTT 3.1.1 client with a fresh identifier and no keep-alive; the descriptor, or -1 with
// the reason in `error`.
int connectPlain(int port, std::chrono::steady_clock::time_point by, std::string& error) {
  const int fd = DialLoopback(port);
  if (fd < 0) {
    error = "cannot connect to port " + std::to_string(port);
    return -1;
  }
  std::vector<uint8_t> connect;
  PutString(connect, "MQTT");
  connect.push_back(4);     // 3.1.1
  connect.push_back(0x02);  // clean session
  PutU16(connect, 0);       // no keep-alive, so nothing to ping
  PutString(connect, uniqueClientId());
  // MQTT keeps the packet type in the upper four bits of the first byte and flags in the lower
  // four.
  if (!WritePacket(fd, kConnect << 4, connect)) {
    error = "CONNECT not sent";
    ::close(fd);
    return -1;
  }
  const auto connack = ReadPacket(fd, by);
  // A CONNACK body is two bytes, flags and return code; only code 0 accepts the client.
  if (!connack || connack->type() != kConnack || connack->body.size() != 2 || connack->body[1] != 0) {
    error = "no CONNACK accepting the client";
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool PublishOnce(int port, const std::string& topic, const std::string& payload, bool retained) {
  std::string error;
  const int fd = connectPlain(port, std::chrono::steady_clock::now() + kStartLimit, error);
  if (fd < 0) return false;
  std::vector<uint8_t> body;
  PutString(body, topic);
  body.insert(body.end(), payload.begin(), payload.end());
  // Bit 0 is the retain flag and the QoS bits stay 0, so the body has no packet identifier and no
  // acknowledgement follows. True therefore means that both packets were written, not that a
  // subscriber got the message.
  const bool ok = WritePacket(fd, kPublish << 4 | (retained ? 0x01 : 0x00), body) &&
                  WritePacket(fd, kDisconnect << 4, {});
  ::close(fd);
  return ok;
}

Subscriber::Subscriber(int port, const std::string& filter) {
  // One deadline covers both the connection and the subscription.
  const auto by = std::chrono::steady_clock::now() + kStartLimit;
  fd_ = connectPlain(port, by, error_);
  if (fd_ < 0) return;
  std::vector<uint8_t> subscribe;
  PutU16(subscribe, 1);  // packet identifier
  PutString(subscribe, filter);
  subscribe.push_back(0);  // QoS 0
  // MQTT requires the flag bits of SUBSCRIBE to be 0010.
  if (!WritePacket(fd_, kSubscribe << 4 | 0x02, subscribe)) {
    error_ = "SUBSCRIBE not sent";
    return;
  }
  const auto suback = ReadPacket(fd_, by);
  // The body is the two-byte packet identifier and one result code, where 0 grants QoS 0 and 0x80
  // would be a refusal.
  if (!suback || suback->type() != kSuback || suback->body.size() != 3 || suback->body[2] != 0) {
    error_ = "no SUBACK granting QoS 0 for " + filter;
  }
}

Subscriber::~Subscriber() {
  if (fd_ < 0) return;
  WritePacket(fd_, kDisconnect << 4, {});
  ::close(fd_);
}

std::optional<Delivered> Subscriber::next(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  // The deadline is fixed before the loop, so skipped packets do not extend the wait.
  const auto by = std::chrono::steady_clock::now() + limit;
  while (const auto p = ReadPacket(fd_, by)) {
    if (p->type() != kPublish || p->body.size() < 2) continue;
    const size_t topicLen = size_t(p->body[0]) << 8 | p->body[1];
    Delivered d;
    d.qos = (p->head >> 1) & 0x03;
    d.retained = (p->head & 0x01) != 0;
    // The topic follows its two length bytes, and a packet identifier comes next only above QoS 0.
    // With the topic "a/b" the payload starts at 5 for QoS 0 and at 7 for QoS 1.
    size_t at = 2 + topicLen + (d.qos > 0 ? 2 : 0);
    // An offset equal to the body size is valid and means an empty payload.
    if (at > p->body.size()) return std::nullopt;
    d.topic.assign(p->body.begin() + 2, p->body.begin() + long(2 + topicLen));
    d.payload.assign(p->body.begin() + long(at), p->body.end());
    return d;
  }
  return std::nullopt;
}

}  // namespace tervano::testing
