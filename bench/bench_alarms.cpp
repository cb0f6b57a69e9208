// Alarms: the cost of evaluating the rules per reading, and how soon an alarm is told.
//
//   bench_alarms [rounds]     (default 15)
//
// 1. Evaluation per reading on the polling loop's thread, for a module with 8 channels and 0, 10
//    or 100 rules on them, each a (rule, channel) of its own, with values that stay inside the
//    limits (the usual case: nothing to tell) and with values that cross every limit on every
//    reading (every instance fires or clears, and each event goes into every notifier's queue).
//    The program's notifiers are in place (log, MQTT and page outlets that do nothing). Median
//    of `rounds` rounds of 200000 readings, in ns of the polling thread's own CPU time per
//    reading (so that a busy machine and the notifiers' threads do not count), beside an empty
//    sink's call.
// 2. From the reading that crosses the limit to the call reaching the desktop's notification
//    service (a stand-in on a private session bus, in this process), and to the --on-alarm
//    command's start (a small program that notes the monotonic clock first thing).
#include <gio/gio.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "exports/alarms/alarm_sink.h"
#include "exports/alarms/command_notifier.h"
#include "exports/alarms/desktop_notifier.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace tervano;
using Clock = std::chrono::steady_clock;

constexpr int kReadingsPerRound = 200000;
constexpr int kChannels = 8;

readings::DevicePtr benchModule() {
  auto d = std::make_shared<readings::DeviceRecord>();
  d->serial = 4711;
  d->name = "Bench";
  d->described = true;
  for (int c = 1; c <= kChannels; ++c)
    d->channels.push_back({static_cast<std::uint8_t>(c), strprintf("Ch %d", c), "V", "%0.2f"});
  return d;
}

readings::ReadingPtr reading(const readings::DevicePtr& d, int second, float v) {
  auto r = std::make_shared<readings::Reading>();
  r->device = d;
  r->time = WallTime(std::chrono::seconds(1797408000 + second));
  r->values.assign(kChannels, v);
  return r;
}

// n rules, spread over the channels, alternating by name for every module and by number for one,
// with the settings mixed; every one fires above 50 and clears below 40.
std::vector<std::string> rules(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    const int ch = i % kChannels + 1;
    const char* extra = i % 3 == 0   ? ",hysteresis=10"
                        : i % 3 == 1 ? ",hysteresis=10,repeat=1h"
                                     : ",hysteresis=10,for=0s";
    out.push_back(i % 2 ? strprintf("Ch %d>%d.%d%s", ch, 50, i, extra)
                        : strprintf("4711/%d>%d.%d%s", ch, 50, i, extra));
  }
  return out;
}

class EmptySink final : public readings::Sink {
 public:
  void DeviceAppeared(const readings::DevicePtr&) override {}
  void NewReading(const readings::ReadingPtr& r) override { last_ = r.get(); }
  void DeviceGone(const readings::DevicePtr&) override {}
  const readings::Reading* last_ = nullptr;
};

// The calling thread's own CPU time: what the polling loop spends, whatever else the machine runs
// meanwhile (the notifiers' threads included).
double threadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ns per reading, median over the rounds; `values` gives the value of reading i.
template <class Values>
[[gnu::noinline]] double perReading(readings::Sink& sink, const readings::DevicePtr& module, int rounds,
                                    Values values) {
  std::vector<readings::ReadingPtr> ring;
  for (int i = 0; i < 1000; ++i) ring.push_back(reading(module, i, values(i)));
  std::vector<double> ns;
  for (int r = 0; r < rounds; ++r) {
    const double start = threadCpuNs();
    for (int i = 0; i < kReadingsPerRound; ++i) sink.NewReading(ring[i % ring.size()]);
    ns.push_back((threadCpuNs() - start) / kReadingsPerRound);
  }
  return median(ns);
}

void evaluationCost(int rounds) {
  auto module = benchModule();
  EmptySink empty;
  // Through a pointer the compiler cannot see through, as the sink list calls every sink.
  readings::Sink* volatile opaque = &empty;
  const double base = perReading(*opaque, module, rounds, [](int i) { return 20.0f + float(i % 10); });
  std::printf("evaluation per reading, median of %d rounds of %d readings (8 channels):\n", rounds,
              kReadingsPerRound);
  std::printf("  empty sink call          %7.1f ns\n", base);
  for (int n : {0, 10, 100}) {
    alarms::AlarmConfig config;
    config.rules = rules(n);
    config.desktop = false;
    config.mqtt = [](const std::string&, const std::string&) {};
    config.availabilityRoot = "tervano/bench";
    config.page = [](const std::string&) {};
    auto sink = alarms::AlarmSink::Create(config);
    if (!sink) {
      std::fprintf(stderr, "%s\n", sink.error().msg.c_str());
      std::exit(1);
    }
    (*sink)->DeviceAppeared(module);
    const double quiet = perReading(**sink, module, rounds, [](int i) { return 20.0f + float(i % 10); });
    // 60 and 30 in turn: every instance fires, then clears.
    const double crossing = perReading(**sink, module, rounds, [](int i) { return i % 2 ? 30.0f : 60.0f; });
    std::printf(
        "  %3d rules, quiet values %7.1f ns (%.1f x the empty call); crossing every reading %8.1f ns\n", n,
        quiet, quiet / base, crossing);
    (*sink)->DeviceGone(module);
    (*sink)->Stop(Clock::now() + 30s);
  }
}

// The stand-in notification service: owns the name on the bus, answers Notify at once and hands
// the moment each call arrived to `arrived`.
struct StandIn {
  tervano::Chan<Clock::time_point> arrived{1024};
  tervano::Chan<bool> owned{1};
  guint32 lastId = 0;

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer self) {
    auto* s = static_cast<StandIn*>(self);
    if (std::string(method) == "Notify") s->arrived.trySend(Clock::now());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++s->lastId));
  }

  void run(const std::string& address) {
    static const char kXml[] =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>";
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {&StandIn::call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_bus_own_name_on_connection(
        conn, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<StandIn*>(self)->owned.trySend(true);
        },
        nullptr, this, nullptr);
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    g_main_loop_run(loop);
  }
};

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("  %-34s min %6.3f ms  median %6.3f ms  max %6.3f ms  (%zu alarms)\n", what, ms.front(),
              ms[ms.size() / 2], ms.back(), ms.size());
}

// Readings that fire and clear one rule in turn through `notifier`; `told` waits for the moment
// an event was told and returns it (nullopt: never).
template <class Told>
std::vector<double> latencies(std::shared_ptr<alarms::Notifier> notifier, int alarms, Told told) {
  auto rule = alarms::ParseRule("Ch 1>50");
  alarms::AlarmSink sink({*rule}, {notifier});
  auto module = benchModule();
  sink.DeviceAppeared(module);
  std::vector<double> ms;
  for (int i = 0; i <= alarms; ++i) {
    const auto start = Clock::now();
    sink.NewReading(reading(module, i, i % 2 ? 30.0f : 60.0f));
    const auto at = told();
    if (!at) {
      std::fprintf(stderr, "an alarm was never told\n");
      std::exit(1);
    }
    // The first one also connects to the bus; it is not what an alarm costs later.
    if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(*at - start).count());
    std::this_thread::sleep_for(20ms);  // one alarm at a time
  }
  sink.Stop(Clock::now() + 30s);
  return ms;
}

void notificationLatency(int alarms) {
  testing::SessionBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "no private session bus (dbus-daemon)\n");
    std::exit(1);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  auto* standIn = new StandIn;  // its thread runs until the process ends
  std::thread([standIn, address = bus.address()] { standIn->run(address); }).detach();
  if (!standIn->owned.recvFor(10s)) {
    std::fprintf(stderr, "the stand-in service did not get its name\n");
    std::exit(1);
  }
  std::printf("from the crossing reading to the alarm being told:\n");
  report("notification call at the service", latencies(std::make_shared<alarms::DesktopNotifier>(), alarms,
                                                       [&] { return standIn->arrived.recvFor(10s); }));
}

void commandLatency(int alarms) {
  testing::TempDir dir("tervano-bench-alarm");
  auto command =
      std::make_shared<alarms::CommandNotifier>(std::vector<std::string>{BENCH_ALARM_STAMP, dir.str()});
  std::set<std::filesystem::path> seen;
  report("command start", latencies(command, alarms, [&]() -> std::optional<Clock::time_point> {
           const auto until = Clock::now() + 10s;
           while (Clock::now() < until) {
             for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
               if (e.path().extension() != ".stamp" || !seen.insert(e.path()).second) continue;
               long long ns = 0;
               std::ifstream(e.path()) >> ns;
               return Clock::time_point(std::chrono::nanoseconds(ns));
             }
             std::this_thread::sleep_for(200us);
           }
           return std::nullopt;
         }));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  log::setLevel(log::Level::Error);
  evaluationCost(rounds);
  notificationLatency(50);
  commandLatency(50);
  std::fflush(stdout);
  std::_Exit(0);  // the stand-in's thread is never joined
}
