#include "exports/siteplex/events_stream.h"

#include <grpcpp/grpcpp.h>

#include <thread>

#include "base/chan.h"
#include "base/log.h"
#include "exports/siteplex/grpc_client.h"
#include "exports/siteplex/stream_client.h"

namespace tervano::siteplex {
namespace {

// The names of the status codes, indexed by their values 0 to 16.
constexpr const char* kCodeNames[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

const char* codeName(grpc::StatusCode c) {
  const auto i = static_cast<std::size_t>(c);
  return i < std::size(kCodeNames) ? kCodeNames[i] : "UNKNOWN";
}

// "CODE: message", the text a log line shows for a failed call.
Failure statusFailure(const grpc::Status& s) {
  std::string text = codeName(s.error_code());
  if (!s.error_message().empty()) text += ": " + s.error_message();
  return Failure{std::move(text)};
}

}  // namespace

// One open Events call. The context must outlive the writer, hence the member order.
struct EventsStream::Call {
  grpc::ClientContext context;
  google::protobuf::Empty reply;
  std::unique_ptr<grpc::ClientWriter<::Event>> writer;
  std::optional<Failure> ended;  // why the call is over, once its status is known

  ~Call() {
    if (writer && !ended) {
      context.TryCancel();
      writer->Finish();
    }
  }

  // Sends one event. A call that has ended stays ended: every later write returns why.
  Error write(const ::Event& ev) {
    if (ended) return ended;
    if (writer->Write(ev)) return std::nullopt;
    finish(false);  // the call is broken; its status says why and is there already
    return ended;
  }

  // Ends the call: half-closes it when asked, then waits for the server's reply, cancelling
  // the call when none came within EventsStream::kCloseReplyLimit. Empty when the server
  // answered with success.
  Error finish(bool halfClose) {
    if (ended) return ended;
    Chan<bool> done(1);
    bool timedOut = false;
    // Finish has no time limit of its own, and a deadline on the whole call would cut long
    // streams, so a guard cancels the call when the reply is late.
    std::thread guard([&] {
      if (!done.recvFor(kCloseReplyLimit)) {
        timedOut = true;
        context.TryCancel();
      }
    });
    if (halfClose) writer->WritesDone();  // a refusal shows in Finish's status
    const grpc::Status status = writer->Finish();
    done.trySend(true);
    guard.join();
    if (timedOut) {
      ended = Failure{strprintf("no reply from the server within %llds",
                                static_cast<long long>(kCloseReplyLimit.count()))};
    } else if (!status.ok()) {
      ended = statusFailure(status);
    } else {
      ended = Failure{"the server ended the call"};
      return std::nullopt;
    }
    return ended;
  }
};

EventsStream::EventsStream(GRPC& rpc, readings::DevicePtr dev)
    : rpc(rpc), dev(std::move(dev)) {}

EventsStream::~EventsStream() = default;

Error EventsStream::createStream() {
  auto call = std::make_unique<Call>();
  call->writer = rpc.ss->stub->Events(&call->context, &call->reply);
  if (!call->writer) {
    Error err = makeError("cannot start the Events call");
    LOG_ERROR("grpc: createStream: %s", err->msg.c_str());
    return err;
  }
  stream = std::move(call);
  return std::nullopt;
}

Error EventsStream::sendDevice() {
  ::Event ev;
  ::Device* d = ev.mutable_device();
  d->mutable_serial()->set_nb(dev->serial);
  d->set_name(dev->name);
  d->set_sw_number(dev->swNumber);
  d->set_version(dev->swVersion);
  d->set_address(dev->path);
  ::TrelDevice* trel = d->mutable_trel();
  trel->set_hash(dev->capabilitiesHash);
  trel->set_capabilities(dev->capabilitiesJson);
  Error err = stream->write(ev);
  if (err) LOG_ERROR("grpc: sendDevice: %s", err->msg.c_str());
  return err;
}

void EventsStream::nilStream() { stream.reset(); }

void EventsStream::SendData(std::chrono::system_clock::time_point time, const std::vector<float>& values) {
  if (!rpc.Ready()) return;
  if (!stream) {
    if (createStream()) return;
    if (sendDevice()) {
      nilStream();
      return;
    }
  }
  ::Event ev;
  ::TimeValue* tv = ev.mutable_time_values();
  const auto since = time.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  tv->mutable_time()->set_seconds(secs.count());
  tv->mutable_time()->set_nanos(
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    ::ChValue* v = tv->add_values();
    v->set_channel(static_cast<uint32_t>(i + 1));
    v->set_value(values[i]);
  }
  if (Error err = stream->write(ev)) {
    LOG_ERROR("grpc: SendData: %s", err->msg.c_str());
    nilStream();
  }
}

void EventsStream::Close() {
  if (!stream) return;
  if (Error err = stream->finish(true)) LOG_ERROR("grpc: Close: %s", err->msg.c_str());
  nilStream();
}

}  // namespace tervano::siteplex
