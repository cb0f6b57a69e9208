#include "exports/siteplex/grpc_client.h"

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <mutex>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "exports/siteplex/credentials.h"
#include "exports/siteplex/stream_client.h"

namespace tervano::siteplex {
namespace {

const char* const kServerName = "kvositeplex";

// Connection back-off. gRPC C++ takes the base and maximum delay and the minimum connect timeout
// (which it calls the minimum reconnect back-off) from channel arguments; the multiplier (1.6)
// and the jitter (0.2) are fixed inside its subchannel and cannot be set, so the wanted
// multiplier 1.2 is not applied: retries after the first space out faster towards the 30 s cap.
constexpr int kBackoffBaseMs = 1000;
constexpr int kBackoffMaxMs = 30000;
constexpr int kMinConnectTimeoutMs = 20000;

// How often the watcher wakes without a state change to see whether its holder is gone.
constexpr auto kWatchSlice = std::chrono::seconds(1);

const char* stateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// gRPC's own log lines (a failed handshake at every retry, for one) go to standard error by
// default. A server that cannot be reached or trusted is expected to show only as state changes
// at debug level, so they go to the program's log at debug level too; only a failed internal
// assertion, which ends the process, keeps error level.
void platformLog(gpr_log_func_args* a) {
  const std::string_view msg = a->message ? a->message : "";
  const bool assertion = msg.starts_with("assertion failed");
  const log::Level level = assertion ? log::Level::Error : log::Level::Debug;
  if (log::enabled(level)) log::write(level, a->file ? a->file : "grpc", a->line, "grpc", msg);
}

// The state watcher: mirrors READY into conOk and logs every change. A C++ channel falls back to
// IDLE when its connection is lost and stays there until someone asks for a connection, so the
// watcher asks whenever it sees IDLE; that keeps the connection coming back by itself between
// readings. Ends once the holder is gone, which in the program never happens.
void watchState(std::shared_ptr<grpc::Channel> ch, std::shared_ptr<GRPC::Watch> watch) {
  grpc_connectivity_state last = ch->GetState(true);
  for (;;) {
    if (last == GRPC_CHANNEL_IDLE) ch->GetState(true);
    const bool changed = ch->WaitForStateChange(last, std::chrono::system_clock::now() + kWatchSlice);
    const grpc_connectivity_state state = changed ? ch->GetState(false) : last;
    std::lock_guard lk(watch->mu);
    if (watch->holderGone) return;
    if (state == last) continue;  // no change, or changed and changed back before we looked
    last = state;
    watch->conOk.store(state == GRPC_CHANNEL_READY, std::memory_order_release);
    LOG_DEBUG("grpc: Dial: new state: %s\n", stateName(state));
  }
}

}  // namespace

GRPC::GRPC() : watch(std::make_shared<Watch>()) {}

GRPC::~GRPC() {
  std::lock_guard lk(watch->mu);
  watch->holderGone = true;
}

Error GRPC::Dial(const std::string& address, std::string_view trustedCaPem) {
  if (conn) return makeError("grpc: already dialled");
  static std::once_flag logRouted;
  std::call_once(logRouted, [] { gpr_set_log_function(platformLog); });
  const Credentials creds = createCredentials(kServerName, trustedCaPem);
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(creds.serverName);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kBackoffBaseMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kBackoffMaxMs);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kMinConnectTimeoutMs);
  auto channel = grpc::CreateCustomChannel(address, creds.transport, args);
  if (!channel) return makeError("grpc: cannot make a channel to " + address);
  conn = std::move(channel);
  // The client exists before the watcher can report READY, so a loop that sees READY finds it.
  ss = std::make_unique<StreamClient>(StreamClient{::Stream::NewStub(conn)});
  std::thread(watchState, conn, watch).detach();
  return std::nullopt;
}

std::unique_ptr<EventsStream> GRPC::CreateEventsStream(std::shared_ptr<const treldevice::TrelDevice> dev) {
  std::unique_ptr<EventsStream> s(new EventsStream(*this, std::move(dev)));
  if (Ready() && !s->createStream()) s->sendDevice();  // a failed record shows at the next send
  return s;
}

}  // namespace tervano::siteplex
