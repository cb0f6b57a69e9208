// Round trips of TrelbusUsb against a fake device that answers 0 ms (at once: the answer is there
// before the write returns) or 1 ms after each write, each on a quiet host and with every core
// kept busy by other processes. Per configuration: median and p99 round trip, round trips per
// second, and answers lost (a Transfer that failed although the device answered; must be 0).
// The baseline, measured in the same run, is the same exchange made straight on the fake backend
// from one thread (write, then read): the device and the backend alone, without the transport's
// queue, worker and hand-over.
//
// Usage: bench_transport [round trips per configuration, default 100000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/cpu_hog.h"
#include "support/fake_hid_backend.h"
#include "trelbus/usb/trelbus_usb.h"

namespace {

using namespace tervano;
using namespace tervano::usb;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kPath = "1-1:1.0";

struct Figures {
  double medianMs = 0, p99Ms = 0, maxMs = 0, perSecond = 0;
  long lost = 0;
  long count = 0;
  std::string firstLoss;  // what the first failed exchange reported, and after how long
};

Figures summarize(std::vector<double>& ms, long lost) {
  Figures f;
  f.count = static_cast<long>(ms.size());
  f.lost = lost;
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  double total = 0;
  for (double v : ms) total += v;
  f.medianMs = ms[ms.size() / 2];
  f.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.maxMs = ms.back();
  f.perSecond = static_cast<double>(ms.size()) / (total / 1000);
  return f;
}

std::shared_ptr<fake::FakeHidBackend> device(milliseconds latency) {
  auto backend = std::make_shared<fake::FakeHidBackend>();
  backend->plug(fake::FakeHidBackend::info(kPath), {.responder = fake::echo(latency)});
  return backend;
}

// The floor: one thread writes the request and reads the answer itself.
Figures direct(milliseconds latency, long count) {
  auto backend = device(latency);
  HidHandle* h = backend->openDirect(kPath);
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(count));
  long lost = 0;
  uint8_t buf[64];
  for (long i = 0; i < count; ++i) {
    const uint8_t req[2] = {1, static_cast<uint8_t>(12 | (i % 4) << 6)};
    const auto t0 = Clock::now();
    backend->write(h, req, sizeof req);
    if (backend->readTimeout(h, buf, sizeof buf, 200) <= 0) ++lost;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  backend->close(h);
  return summarize(ms, lost);
}

Figures transport(milliseconds latency, long count) {
  auto backend = device(latency);
  HidHandle* h = backend->openDirect(kPath);
  auto t = TrelbusUsb::CreateTrelbusUsb(backend, h, fake::FakeHidBackend::info(kPath), {});
  t->runIoWorker();
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(count));
  long lost = 0;
  std::string firstLoss;
  for (long i = 0; i < count; ++i) {
    trelbus::TrelTxPkg req;
    req.Cmd = 12;
    req.Seq = static_cast<uint8_t>(i % 4);
    const auto t0 = Clock::now();
    const auto r = t->Transfer(req);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r.ok() && lost++ == 0) firstLoss = r.error().msg + " after " + std::to_string(ms.back()) + " ms";
  }
  t->Close();
  while (t->IsOpen()) std::this_thread::sleep_for(milliseconds(1));
  Figures f = summarize(ms, lost);
  f.firstLoss = firstLoss;
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf(
      "  %-16s %7ld round trips  median %7.3f ms  p99 %7.3f ms  max %8.3f ms  %7.0f round trips/s  lost "
      "%ld\n",
      name, f.count, f.medianMs, f.p99Ms, f.maxMs, f.perSecond, f.lost);
  if (f.lost > 0) std::printf("    first loss: %s\n", f.firstLoss.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::max(1000L, std::atol(argv[1])) : 100000;
  // The floor needs fewer samples to be steady; at 1 ms latency it would otherwise take minutes.
  const long floorCount = std::max(1000L, count / 10);
  std::printf("TrelbusUsb round trips against a fake device (%ld per configuration)\n", count);
  long lost = 0;
  for (const int latencyMs : {0, 1}) {
    for (const bool busy : {false, true}) {
      std::unique_ptr<testing::CpuHog> hog;
      if (busy) hog = std::make_unique<testing::CpuHog>();
      std::printf("latency %d ms, %s:\n", latencyMs,
                  busy ? "every core kept busy by other processes" : "quiet host");
      const Figures floor = direct(milliseconds(latencyMs), floorCount);
      print("backend alone", floor);
      const Figures t = transport(milliseconds(latencyMs), count);
      print("transport", t);
      std::printf("  ratio (transport / backend alone): median %.2fx, p99 %.2fx\n",
                  t.medianMs / floor.medianMs, t.p99Ms / floor.p99Ms);
      lost += t.lost + floor.lost;
    }
  }

  std::printf("answers lost: %ld\n", lost);
  return lost == 0 ? 0 : 1;
}
