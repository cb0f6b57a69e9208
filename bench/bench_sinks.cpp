// The cost of one reading to the polling loop: the time from a reading in hand until the loop may
// go back to its schedule, with all five consumers on (standard output, the page with a browser
// connected, a real mosquitto, the real TLS data-collection server, the recording), 20 modules of
// 4 channels each reading 20 times a second.
//
//   bench_sinks PKI_DIR [--seconds N]     (PKI_DIR: tests/siteplex/pki of the build; default 10 s)
//
// "sinks" is the program's way: one SinkList. "in the loop" is the baseline measured in the same
// run: the same five consumers called the way the loop called them before they were sinks (each
// MQTT publish and each event written and waited for on the loop's own thread).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/registry.h"
#include "base/output_queue.h"
#include "exports/console/console_sink.h"
#include "exports/mqtt/mqtt_sink.h"
#include "exports/recorder/recorder.h"
#include "exports/siteplex/builtin_ca.h"
#include "exports/siteplex/grpc_client.h"
#include "exports/siteplex/siteplex_sink.h"
#include "readings/sink_list.h"
#include "support/device_records.h"
#include "support/mosquitto_broker.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"

namespace {

using namespace tervano;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kModules = 20;
constexpr auto kPeriod = 50ms;  // per module

struct Figures {
  double medianUs = 0, p99Us = 0, maxUs = 0;
  std::size_t count = 0;
};

Figures summarize(std::vector<double> us) {
  Figures f;
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.count = us.size();
  f.medianUs = us[us.size() / 2];
  f.p99Us = us[us.size() * 99 / 100];
  f.maxUs = us.back();
  return f;
}

// Runs `perReading(module, reading)` for every module on a thread of its own at kPeriod for
// `seconds`, and returns the time each call took.
template <class F>
Figures run(const std::vector<readings::DevicePtr>& modules, int seconds, F&& perReading) {
  std::vector<std::vector<double>> taken(modules.size());
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (std::size_t m = 0; m < modules.size(); ++m) {
    threads.emplace_back([&, m] {
      auto next = Clock::now() + kPeriod * m / modules.size();
      for (std::uint8_t counter = 0; Clock::now() < end; ++counter) {
        std::this_thread::sleep_until(next);
        next += kPeriod;
        const float v = static_cast<float>(counter) * 0.25f;
        auto reading = testing::testReading(modules[m], std::chrono::system_clock::now(), counter % 16,
                                            {v, v + 1, v + 2, v + 3});
        const auto t0 = Clock::now();
        perReading(*modules[m], reading);
        taken[m].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : taken) all.insert(all.end(), v.begin(), v.end());
  return summarize(std::move(all));
}

void print(const char* name, const Figures& f) {
  std::printf("  %-12s %6zu readings  median %8.1f us  p99 %8.1f us  max %9.1f us\n", name, f.count, f.medianUs,
              f.p99Us, f.maxUs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PKI_DIR [--seconds N]\n", argv[0]);
    return 2;
  }
  const std::string pki = argv[1];
  const int seconds = argc > 3 && std::strcmp(argv[2], "--seconds") == 0 ? std::atoi(argv[3]) : 10;

  testing::MosquittoBroker broker;
  if (!broker.start()) {
    std::fprintf(stderr, "mosquitto: %s\n", broker.lastError().c_str());
    return 1;
  }
  testing::RecordingServer server(pki + "/server-kvositeplex.pem", pki + "/server-kvositeplex.key");
  const int serverPort = server.start();
  siteplex::GRPC grpc;
  (void)grpc.Dial("127.0.0.1:" + std::to_string(serverPort), siteplex::builtinCaPem());
  for (int i = 0; i < 100 && !grpc.Ready(); ++i) std::this_thread::sleep_for(100ms);
  if (!grpc.Ready()) {
    std::fprintf(stderr, "the data-collection server never became ready\n");
    return 1;
  }

  // Standard output: a pipe read by a thread of this benchmark, as a terminal would.
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  std::thread drain([fd = fds[0]] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  drain.detach();
  OutputQueue out(fds[1]);

  // The page with one browser whose queue the benchmark keeps empty.
  wshandler::WsHandler hub;
  auto registry = std::make_shared<app::deviceMap>("tervano", "v0.5");
  registry->setHub(&hub);
  auto browser = std::make_shared<wshandler::Subscriber>();
  browser->closeSlow = [] {};
  std::atomic<bool> browsing{true};
  browser->onQueued = [] {};
  hub.addSubscriber(browser);
  std::thread page([&] {
    while (browsing) {
      while (browser->msgs.tryRecv()) {
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  testing::TempDir tmp("tervano-bench-sinks");
  auto recorder = recorder::Recorder::Create(tmp.str() + "/rec");
  auto connected = mqtt::Client::Connect({.broker = broker.uri()});
  if (!recorder || !connected) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  std::shared_ptr<recorder::Recorder> rec = std::move(*recorder);
  auto mqttSink = std::make_shared<mqtt::MqttSink>(std::move(*connected));

  std::vector<readings::DevicePtr> modules;
  for (int m = 0; m < kModules; ++m) {
    modules.push_back(testing::testDevice(static_cast<std::uint32_t>(5000 + m),
                                          {{"Temperature", "°C", "%0.2f"},
                                           {"Humidity", "%", "%0.1f"},
                                           {"Voltage", "V", "%0.3f"},
                                           {"Current", "A", "%0.1e"}},
                                          "Bench " + std::to_string(m)));
  }

  std::printf("one reading to every consumer: %d modules x 4 channels, a reading every %lld ms each, %d s\n",
              kModules, static_cast<long long>(kPeriod.count()), seconds);

  // The baseline: the consumers on the loop's own thread, each publish and event waited for.
  {
    auto direct = mqtt::Client::Connect({.broker = broker.uri()});
    if (!direct) return 1;
    std::map<const readings::DeviceRecord*, std::unique_ptr<siteplex::EventsStream>> streams;
    for (const auto& m : modules) {
      streams[m.get()] = grpc.CreateEventsStream(m);
      registry->AddDevice(m);
      (*direct)->PublishDevice(m);
    }
    const Figures before = run(modules, seconds, [&](const readings::DeviceRecord& dev,
                                                    const readings::ReadingPtr& r) {
      out.push(console::ReadingText(*r));
      streams.at(&dev)->SendData(r->time, r->values);
      rec->NewReading(r);
      for (std::size_t i = 0; i < r->values.size(); ++i) {
        (*direct)->PublishValue(mqtt::ValueTopic(dev.serial, dev.channels[i].name),
                                dev.FormatValue(i, r->values[i]), dev.channels[i].unit, r->time);
      }
      registry->NewReading(r);
    });
    print("in the loop", before);
    for (const auto& m : modules) {
      registry->RemoveDevice(m);
      streams.at(m.get())->Close();
    }
    (*direct)->Disconnect(250ms);

    readings::SinkList sinks;
    sinks.Add(std::make_shared<console::ConsoleSink>(out));
    sinks.Add(registry);
    sinks.Add(mqttSink);
    sinks.Add(std::make_shared<siteplex::SiteplexSink>(grpc));
    sinks.Add(rec);
    for (const auto& m : modules) sinks.DeviceAppeared(m);
    const Figures after =
        run(modules, seconds, [&](const readings::DeviceRecord&, const readings::ReadingPtr& r) { sinks.NewReading(r); });
    print("sinks", after);
    std::printf("  ratio (in the loop / sinks): median %.1fx, p99 %.1fx; readings dropped by the sinks: %llu\n",
                before.medianUs / after.medianUs, before.p99Us / after.p99Us,
                static_cast<unsigned long long>(sinks.DroppedReadings()));
    for (const auto& m : modules) sinks.DeviceGone(m);
    sinks.Stop(Clock::now() + 5s);
  }
  browsing = false;
  page.join();
  return 0;
}
