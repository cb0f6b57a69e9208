/*
 * Runs a gRPC service whose handlers, on gRPC's own threads, write into the list of calls that the
 * test reads, both under mu_. A call claims its index on arrival, adds events as they come and,
 * once the client has finished sending, answers as reply_ says. New records and the opened gate
 * are announced through changed_, on which waitFor and held-back handlers sleep.
 */
#include "support/recording_server.h"

#include <fstream>
#include <sstream>

namespace tervano::testing {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

class RecordingServer::Service final : public ::Stream::Service {
 public:
  explicit Service(RecordingServer& owner) : o_(owner) {}

  grpc::Status Events(grpc::ServerContext* ctx, grpc::ServerReader<::Event>* reader,
                      google::protobuf::Empty*) override {
    // An index and not a reference: another call arriving may move the vector's elements.
    std::size_t index;
    {
      std::lock_guard lk(o_.mu_);
      index = o_.calls_.size();
      o_.calls_.emplace_back();
      o_.changed_.notify_all();
    }
    ::Event ev;
    // Read blocks without the lock, so other calls and the test can go on. It returns false for a
    // half-close and for a cancellation alike, hence the check after the loop.
    while (reader->Read(&ev)) {
      std::lock_guard lk(o_.mu_);
      o_.calls_[index].events.push_back(ev);
      o_.changed_.notify_all();
    }
    std::unique_lock lk(o_.mu_);
    if (ctx->IsCancelled()) return cancelled(index);
    // Recorded before the reply is chosen, so waitFor can see the half-close while the gate still
    // holds the answer back.
    o_.calls_[index].halfClosed = true;
    o_.changed_.notify_all();
    switch (o_.reply_) {
      case Reply::Ok:
        return grpc::Status::OK;
      case Reply::Error:
        return grpc::Status(grpc::StatusCode::INTERNAL, "storage full");
      // wait_for gives up the mutex while it sleeps, which lets openGate and setReply in. Both
      // modes share the loop and reply_ is read anew each round, so a call held under Never is let
      // go by a change to Gate with the gate open, but not by a change to Ok.
      case Reply::Gate:
      case Reply::Never:
        // Cancellation has no notice of its own in the synchronous API: look every few ms.
        while (!ctx->IsCancelled() && !(o_.reply_ == Reply::Gate && o_.gateOpen_))
          o_.changed_.wait_for(lk, std::chrono::milliseconds(5));
        if (ctx->IsCancelled()) return cancelled(index);
        return grpc::Status::OK;
    }
    return grpc::Status::OK;
  }

 private:
  grpc::Status cancelled(std::size_t index) {  // called with o_.mu_ held
    o_.calls_[index].cancelled = true;
    o_.changed_.notify_all();
    return grpc::Status::CANCELLED;
  }

  RecordingServer& o_;
};

RecordingServer::RecordingServer(std::string certFile, std::string keyFile)
    : cert_(std::move(certFile)), key_(std::move(keyFile)), service_(std::make_unique<Service>(*this)) {}

// Must come before the members go: handlers use mu_, changed_ and calls_, which are destroyed
// ahead of server_.
RecordingServer::~RecordingServer() { stop(); }

int RecordingServer::start(int port) {
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({readFile(key_), readFile(cert_)});
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(tls), &bound);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_) return 0;
  return bound;
}

void RecordingServer::stop() {
  if (!server_) return;
  // Calls still open after 100 ms are cancelled, which is what gets a handler out of the Gate or
  // Never loop; Wait then returns.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  server_->Wait();
  server_.reset();
}

void RecordingServer::setReply(Reply r) {
  std::lock_guard lk(mu_);
  reply_ = r;
}

// The gate stays open for later calls too.
void RecordingServer::openGate() {
  std::lock_guard lk(mu_);
  gateOpen_ = true;
  changed_.notify_all();
}

std::vector<RecordedCall> RecordingServer::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

bool RecordingServer::waitFor(std::size_t index, std::size_t events, bool halfClosed,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // The size is tested first because the call may not have arrived yet.
  return changed_.wait_for(lk, limit, [&] {
    return index < calls_.size() && calls_[index].events.size() >= events &&
           (!halfClosed || calls_[index].halfClosed);
  });
}

}  // namespace tervano::testing
