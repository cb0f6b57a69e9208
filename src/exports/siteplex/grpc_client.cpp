#include "exports/siteplex/grpc_client.h"

#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <mutex>
#include <set>
#include <string>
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

// How often the watcher wakes without a state change to see whether its holder is gone and, while
// the connection fails, whether it fails for another reason.
constexpr auto kWatchSlice = std::chrono::seconds(1);

// The call that asks why the connection fails: the standard health check, which a server that
// happens to be ready at that moment answers (or refuses as unknown) without harm.
constexpr const char* kProbeMethod = "/grpc.health.v1.Health/Check";
constexpr auto kProbeLimit = std::chrono::seconds(2);
// Different reasons told during one failure (a name lookup alternates between its two queries,
// for one); more are not told until the state changes.
constexpr std::size_t kMaxReasonsTold = 8;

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
// default. A server that cannot be reached or trusted is expected to show only at debug level, so
// they go to the program's log at debug level too, a line that repeats the one before it dropped
// and without the line end some of them carry; only a failed internal assertion, which ends the
// process, keeps error level.
void platformLog(gpr_log_func_args* a) {
  std::string_view msg = a->message ? a->message : "";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.remove_suffix(1);
  const bool assertion = msg.starts_with("assertion failed");
  const log::Level level = assertion ? log::Level::Error : log::Level::Debug;
  if (!log::enabled(level)) return;
  static std::mutex mu;
  static std::string last;  // guarded by mu
  {
    std::lock_guard lk(mu);
    if (!assertion && msg == last) return;
    last = msg;
  }
  log::write(level, a->file ? a->file : "grpc", a->line, "grpc", msg);
}

// Why the channel does not connect: a call that does not wait for the connection fails at once
// with the last attempt's error ("... Connection refused", "DNS resolution failed for ...", "Ssl
// handshake failed: ..."). Empty when the call did not fail for want of a connection. The call
// completes on a queue of its own that this thread polls: the callback form would start gRPC's
// callback threads for this one call.
std::string connectFailure(const std::shared_ptr<grpc::Channel>& ch) {
  grpc::GenericStub stub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kProbeLimit);
  grpc::Slice empty;
  const grpc::ByteBuffer request(&empty, 1);  // an empty request asks about the whole server
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(&ctx, kProbeMethod, request, &cq);
  call->StartCall();
  grpc::ByteBuffer reply;
  grpc::Status status;
  call->Finish(&reply, &status, &status);
  void* tag = nullptr;
  bool ok = false;
  const bool finished = cq.Next(&tag, &ok) && tag == &status;
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (!finished || status.error_code() != grpc::StatusCode::UNAVAILABLE) return {};
  return status.error_message();
}

// The state watcher: mirrors READY into conOk and logs every change, and while the connection
// fails, each different reason once. A C++ channel falls back to IDLE when its connection is lost
// and stays there until someone asks for a connection, so the watcher asks whenever it sees IDLE;
// that keeps the connection coming back by itself between readings. Ends once the holder is gone,
// which in the program never happens.
void watchState(std::shared_ptr<grpc::Channel> ch, std::shared_ptr<GRPC::Watch> watch) {
  grpc_connectivity_state last = ch->GetState(true);
  std::set<std::string> reasonsTold;  // during the current state
  for (;;) {
    if (last == GRPC_CHANNEL_IDLE) ch->GetState(true);
    const bool changed = ch->WaitForStateChange(last, std::chrono::system_clock::now() + kWatchSlice);
    const grpc_connectivity_state state = changed ? ch->GetState(false) : last;
    // A failing channel stays failing while it retries, so the reason is asked for now and then,
    // not only when the state changes: a server that comes up with a certificate we do not trust
    // turns "refused" into a TLS failure without a change of state.
    const std::string reason = state == GRPC_CHANNEL_TRANSIENT_FAILURE ? connectFailure(ch) : std::string();
    std::unique_lock lk(watch->mu);
    if (watch->holderGone) {
      lk.unlock();
      ch.reset();
      watch->ended.trySend(true);
      return;
    }
    if (state != last) {  // not merely changed and changed back before we looked
      last = state;
      reasonsTold.clear();
      watch->conOk.store(state == GRPC_CHANNEL_READY, std::memory_order_release);
      LOG_DEBUG("grpc: Dial: new state: %s", stateName(state));
    }
    if (!reason.empty() && reasonsTold.size() < kMaxReasonsTold && reasonsTold.insert(reason).second) {
      LOG_DEBUG("grpc: Dial: cannot connect: %s", reason.c_str());
    }
  }
}

}  // namespace

GRPC::GRPC() : watch(std::make_shared<Watch>()) {}

GRPC::~GRPC() {
  {
    std::lock_guard lk(watch->mu);
    watch->holderGone = true;
  }
  if (conn) watch->ended.recvFor(kWatchSlice + kProbeLimit + std::chrono::seconds(1));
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

std::unique_ptr<EventsStream> GRPC::CreateEventsStream(readings::DevicePtr dev) {
  std::unique_ptr<EventsStream> s(new EventsStream(*this, std::move(dev)));
  if (Ready() && !s->createStream()) s->sendDevice();  // a failed record shows at the next send
  return s;
}

}  // namespace tervano::siteplex
