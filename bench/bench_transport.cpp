// Round-trip time of TrelbusUsb against a fake device that answers 1 ms after each write, for
// both worker designs: back to back, and paced with a random pause of 0-100 ms before each
// request, as the polling loop's timers place them.
// Usage: bench_transport [back-to-back round trips per design, default 300; a third as many paced]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "support/fake_hid_backend.h"
#include "trelbus/usb/trelbus_usb.h"

namespace {

using namespace tervano;
using namespace tervano::usb;
using Clock = std::chrono::steady_clock;

struct Figures {
  double medianMs, p90Ms, meanMs, perSecond;
  int failures;
};

Figures run(TrelbusUsb::WriteMode mode, int count, bool paced) {
  auto backend = std::make_shared<fake::FakeHidBackend>();
  const std::string path = "1-1:1.0";
  backend->plug(fake::FakeHidBackend::info(path), {.responder = fake::echo(std::chrono::milliseconds(1))});
  auto t = TrelbusUsb::CreateTrelbusUsb(backend, backend->openDirect(path), fake::FakeHidBackend::info(path),
                                        {}, mode);
  t->runIoWorker();

  std::vector<double> ms;
  ms.reserve(count);
  int failures = 0;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pauseUs(0, 100000);
  double busy = 0;
  for (int i = 0; i < count; ++i) {
    if (paced) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(rng)));
    trelbus::TrelTxPkg req;
    req.Cmd = 12;
    req.Seq = static_cast<uint8_t>(i % 4);
    const auto t0 = Clock::now();
    if (!t->Transfer(req).ok()) ++failures;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    busy += ms.back() / 1000;
  }
  t->Close();

  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  // Round trips per second of time spent inside Transfer (the pauses do not count).
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], sum / ms.size(), count / busy, failures};
}

void print(const char* name, const Figures& f) {
  std::printf("%-18s median %7.2f ms  p90 %7.2f ms  mean %7.2f ms  %7.1f round trips/s  failures %d\n", name,
              f.medianMs, f.p90Ms, f.meanMs, f.perSecond, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(30, std::atoi(argv[1])) : 300;
  std::printf("TrelbusUsb round trips, fake device with 1 ms answer latency\n");
  int failures = 0;
  for (const bool paced : {false, true}) {
    const int n = paced ? count / 3 : count;
    std::printf("%s, %d per design:\n",
                paced ? "paced (random 0-100 ms pause before each request)" : "back to back", n);
    const Figures wake = run(TrelbusUsb::WriteMode::WakeOnRequest, n, paced);
    print("  WakeOnRequest", wake);
    const Figures poll = run(TrelbusUsb::WriteMode::PollBetweenReads, n, paced);
    print("  PollBetweenReads", poll);
    std::printf("  ratio (poll / wake): median %.1fx, round trips/s %.1fx\n", poll.medianMs / wake.medianMs,
                wake.perSecond / poll.perSecond);
    failures += wake.failures + poll.failures;
  }
  return failures == 0 ? 0 : 1;
}
