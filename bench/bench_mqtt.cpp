// Publish latency of the MQTT client against a local mosquitto, as the polling loops use it: each
// device thread publishes its channel values once per reading and waits for every publish.
//
//   bench_mqtt [--devices N] [--channels N] [--seconds N]     (defaults 10, 4, 20)
//
// Phase 1 paces each device at one reading per second (start times spread over the first second,
// as devices plugged in at different moments); phase 2 drops the pacing to show the ceiling.
// A subscriber counts what the broker delivers, so that a fast but lossy run does not pass.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exports/mqtt/mqtt_client.h"
#include "support/mosquitto_broker.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tervano::mqtt::Client;
using tervano::testing::MosquittoBroker;
using tervano::testing::Subscriber;

struct Options {
  int devices = 10;
  int channels = 4;
  int seconds = 20;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int v = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--devices") == 0) o.devices = v;
    if (std::strcmp(argv[i], "--channels") == 0) o.channels = v;
    if (std::strcmp(argv[i], "--seconds") == 0) o.seconds = v;
  }
  return o;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p / 100.0 * double(sorted.size())));
  return sorted[i];
}

void report(const char* phase, std::vector<double> us, double wallSeconds, long delivered) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf(
      "%-8s publishes %7zu  delivered %7ld  rate %8.0f/s  latency us: p50 %7.1f  p90 %7.1f  p99 %7.1f  max "
      "%8.1f  mean %7.1f\n",
      phase, us.size(), delivered, double(us.size()) / wallSeconds, percentile(us, 50), percentile(us, 90),
      percentile(us, 99), us.empty() ? 0 : us.back(), us.empty() ? 0 : sum / double(us.size()));
}

// Runs the device threads; paced: one reading per device per second.
std::vector<double> run(Client& client, const Options& o, bool paced, Clock::duration length) {
  std::vector<std::vector<double>> perDevice(size_t(o.devices));
  std::vector<std::thread> loops;
  const auto start = Clock::now();
  const auto end = start + length;
  for (int d = 0; d < o.devices; ++d) {
    loops.emplace_back([&, d] {
      auto& lat = perDevice[size_t(d)];
      const uint32_t serial = 990001 + uint32_t(d);
      auto next = start + std::chrono::milliseconds(1000 * d / o.devices);
      while (true) {
        if (paced) std::this_thread::sleep_until(next);
        if (Clock::now() >= end) break;
        const auto stamp = std::chrono::system_clock::now();
        for (int c = 0; c < o.channels; ++c) {
          const auto t0 = Clock::now();
          client.PublishValue(tervano::mqtt::ValueTopic(serial, "Channel " + std::to_string(c + 1)), "21.53",
                              "\xc2\xb0"
                              "C",
                              stamp);
          lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        next += 1s;
      }
    });
  }
  for (auto& l : loops) l.join();
  std::vector<double> all;
  for (auto& v : perDevice) all.insert(all.end(), v.begin(), v.end());
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  MosquittoBroker broker;
  if (!broker.start()) {
    std::fprintf(stderr, "broker: %s\n", broker.lastError().c_str());
    return 1;
  }
  auto client = Client::Connect({.broker = ":" + std::to_string(broker.port())});
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.error().msg.c_str());
    return 1;
  }
  Subscriber sub(broker.port(), "/kvo/#");
  if (!sub.ok()) {
    std::fprintf(stderr, "subscriber: %s\n", sub.error().c_str());
    return 1;
  }
  std::atomic<long> delivered{0};
  std::atomic<bool> counting{true};
  std::thread counter([&] {
    while (counting) {
      if (sub.next(200ms)) ++delivered;
    }
  });
  const auto drain = [&] {
    // Let the last messages arrive before reading the count.
    for (long last = -1; last != delivered.load();) {
      last = delivered.load();
      std::this_thread::sleep_for(300ms);
    }
    return delivered.exchange(0);
  };

  std::printf("mosquitto on 127.0.0.1:%d, %d devices x %d channels\n", broker.port(), o.devices, o.channels);
  auto t0 = Clock::now();
  auto paced = run(**client, o, true, std::chrono::seconds(o.seconds));
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  report("paced", paced, wall, drain());

  t0 = Clock::now();
  auto flat = run(**client, o, false, 3s);
  wall = std::chrono::duration<double>(Clock::now() - t0).count();
  report("unpaced", flat, wall, drain());

  counting = false;
  counter.join();
  (*client)->Disconnect(250ms);
  return 0;
}
