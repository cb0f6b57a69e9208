// SendData while the connection is not ready must return at once: without a Dial, and dialled
// to a port where nothing listens (the watcher is then busy connecting in the background).
#include <benchmark/benchmark.h>

#include "exports/siteplex/builtin_ca.h"
#include "exports/siteplex/grpc_client.h"
#include "support/free_port.h"
#include "support/test_device.h"

namespace {

using namespace tervano;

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
      !rpc.Dial("127.0.0.1:" + std::to_string(tervano::testing::freePort()), siteplex::builtinCaPem());
  if (!dialled) state.SkipWithError("dial failed");
  run(state, rpc);
}
BENCHMARK(BM_SendDataServerDown);

}  // namespace
