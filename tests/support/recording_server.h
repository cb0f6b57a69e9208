// RecordingServer: a real data-collection server for tests. Serves Stream.Events over TLS on
// 127.0.0.1 and records every call's events; how it answers the half-close is set per test.
// Any thread may call it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "siteplex.grpc.pb.h"

namespace tervano::testing {

// One Events call as the server saw it.
struct RecordedCall {
  std::vector<::Event> events;
  bool halfClosed = false;  // the client ended its side of the stream
  bool cancelled = false;   // the call was cancelled (by the client or the server's stop)
};

enum class Reply {
  Ok,     // answers the half-close at once
  Error,  // answers with INTERNAL "storage full"
  Gate,   // answers once openGate() was called
  Never,  // never answers; waits until the call is cancelled
};

class RecordingServer {
 public:
  // certFile/keyFile: the server's PEM certificate and key.
  RecordingServer(std::string certFile, std::string keyFile);
  ~RecordingServer();

  // Listens on 127.0.0.1:`port` (0: a free port) and returns the port; 0 when it cannot listen.
  int start(int port = 0);
  // Stops listening and cancels the calls still open.
  void stop();

  void setReply(Reply r);
  void openGate();

  std::vector<RecordedCall> calls() const;
  // Waits until the server has had `n` calls and call `index` holds `events` events or more
  // (and is half-closed when asked); false after `limit`.
  bool waitFor(std::size_t index, std::size_t events, bool halfClosed = false,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class Service;

  const std::string cert_, key_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<RecordedCall> calls_;  // guarded by mu_
  Reply reply_ = Reply::Ok;          // guarded by mu_
  bool gateOpen_ = false;            // guarded by mu_
};

}  // namespace tervano::testing
