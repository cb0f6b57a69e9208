// SendData while the connection is not ready must return at once: without a Dial, and dialled
// to a port where nothing listens (the watcher is then busy connecting in the background).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "exports/siteplex/builtin_ca.h"
#include "exports/siteplex/grpc_client.h"
#include "support/test_device.h"

namespace {

using namespace tervano;

// A loopback port with nothing listening on it.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void run(benchmark::State& state, siteplex::GRPC& rpc) {
  auto stream = rpc.CreateEventsStream(tervano::testing::makeDevice());
  const std::vector<float> values{21.5f, 40.25f};
  for (auto _ : state) stream->SendData(std::chrono::system_clock::now(), values);
}

void BM_SendDataNoDial(benchmark::State& state) {
  siteplex::GRPC rpc;
  run(state, rpc);
}
BENCHMARK(BM_SendDataNoDial);

void BM_SendDataServerDown(benchmark::State& state) {
  static siteplex::GRPC rpc;  // dialled once; its connection keeps failing in the background
  static const bool dialled =
      !rpc.Dial("127.0.0.1:" + std::to_string(closedPort()), siteplex::builtinCaPem());
  if (!dialled) state.SkipWithError("dial failed");
  run(state, rpc);
}
BENCHMARK(BM_SendDataServerDown);

}  // namespace
