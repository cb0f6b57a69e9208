// A data-collection server for the load test: serves Stream.Events over TLS on 127.0.0.1 and
// writes one line per event to standard output as it arrives, so that the test can count what
// reached it while it was up:
//   listening PORT
//   device SERIAL
//   data SERIAL VALUE          VALUE: the first channel's value, "%.3f"
// It keeps nothing: the test stops it with SIGTERM and starts a new one on the same port.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "siteplex.grpc.pb.h"

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::mutex outMu;

void line(const char* fmt, auto... args) {
  std::lock_guard lk(outMu);
  std::printf(fmt, args...);
  std::fflush(stdout);
}

class Service final : public ::Stream::Service {
  grpc::Status Events(grpc::ServerContext*, grpc::ServerReader<::Event>* reader,
                      google::protobuf::Empty*) override {
    unsigned serial = 0;
    ::Event ev;
    while (reader->Read(&ev)) {
      if (ev.has_device()) {
        serial = ev.device().serial().nb();
        line("device %u\n", serial);
      } else if (ev.has_time_values() && ev.time_values().values_size() > 0) {
        line("data %u %.3f\n", serial, static_cast<double>(ev.time_values().values(0).value()));
      }
    }
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CERT KEY PORT\n", argv[0]);
    return 2;
  }
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({readFile(argv[2]), readFile(argv[1])});
  Service service;
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[3], grpc::SslServerCredentials(tls), &bound);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || bound == 0) {
    std::fprintf(stderr, "cannot listen on port %s\n", argv[3]);
    return 1;
  }
  line("listening %d\n", bound);
  server->Wait();
}
