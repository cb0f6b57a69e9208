// Entry: command line, logger, start-up in a fixed order, wait for an interrupt, shut down.
// Threads are never joined, so everything they share lives in one App that is never destroyed.
// The wait for an interrupt begins before start-up, on a thread of its own, so that Ctrl-C, SIGTERM
// and SIGHUP end the program at any moment, also while start-up waits for a broker or a port.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/build_info.h"
#include "app/device_loop.h"
#include "app/options.h"
#include "app/process.h"
#include "app/registry.h"
#include "app/start_gate.h"
#include "base/host_port.h"
#include "base/log.h"
#include "base/output_queue.h"
#include "desktop/browser.h"
#include "desktop/tray.h"
#include "exports/alarms/alarm_sink.h"
#include "exports/console/console_sink.h"
#include "exports/metrics/exposition.h"
#include "exports/metrics/metrics_server.h"
#include "exports/metrics/metrics_sink.h"
#include "exports/mqtt/discovery.h"
#include "exports/mqtt/mqtt_sink.h"
#include "exports/recorder/recorder.h"
#include "exports/siteplex/builtin_ca.h"
#include "exports/siteplex/grpc_client.h"
#include "exports/siteplex/siteplex_sink.h"
#include "history/history.h"
#include "history/history_route.h"
#include "readings/sink_list.h"
#include "service/liveness.h"
#include "service/notifier.h"
#include "service/page_probe.h"
#include "service/service_watch.h"
#include "sim/create.h"
#include "trelbus/usb/hotplug_listener.h"
#include "web/files/serve_http.h"
#include "web/server/devices_route.h"
#include "web/server/web_server.h"
#include "web/wshandler/wshandler.h"

namespace {

namespace app = tervano::app;
using app::settings;

// How long past the end of its wait a polling loop may still be busy before the watchdog takes it
// for stuck: its work between two waits is a few transfers of at most 200 ms each and sinks that
// never wait, so this is ample even on a busy computer.
constexpr std::chrono::seconds kLoopGrace{10};

struct App {
  std::shared_ptr<app::deviceMap> deviceRegistry =
      std::make_shared<app::deviceMap>(settings.programName, std::string(app::coreVersion));
  tervano::wshandler::WsHandler hub;
  // Every consumer of readings; assembled before the listener starts, read-only afterwards.
  tervano::readings::SinkList sinks;
  app::LoopContext loops;
  std::shared_ptr<tervano::usb::HotplugListener> listener;
  std::shared_ptr<tervano::mqtt::MqttSink> mqtt;
  std::optional<std::string> mqttPassword;  // taken from the environment before any thread started
  std::shared_ptr<tervano::recorder::Recorder> recorder;
  std::shared_ptr<tervano::alarms::AlarmSink> alarms;  // only with --alarm
  std::shared_ptr<tervano::history::History> history;  // only with --record
  tervano::siteplex::GRPC grpc;
  tervano::web::Server server;
  tervano::Chan<bool> listenResult{0};  // one-shot hand-over from the server thread
  // mqtt, recorder, the sinks and listener are set only by steps through the gate, and shutdown
  // reads them only after closing it.
  app::StartGate gate;

  // The service manager's side and the metrics.
  std::shared_ptr<const tervano::service::Notifier> notifier;  // only under a service manager
  tervano::service::Liveness liveness{kLoopGrace};
  std::unique_ptr<tervano::service::ServiceWatch> watch;   // set through the gate
  std::shared_ptr<tervano::metrics::MetricsSink> metrics;  // only with --metrics
  std::unique_ptr<tervano::metrics::MetricsServer> metricsServer;
};

void configureLogger() { tervano::log::setLevel(tervano::log::levelFromVerbosity(settings.verbosity)); }

// The main thread after a start-up step that shutdown has turned away, and after start-up: the
// shutdown thread ends the process.
[[noreturn]] void park() {
  for (;;) ::pause();
}

// Runs a start-up step through the gate, or parks the main thread when shutdown has begun.
template <class Step>
void startStep(App& a, Step&& step) {
  if (!a.gate.pass(std::forward<Step>(step))) park();
}

// A value of --siteplex that can never connect is refused before anything starts, as a bad broker is.
void checkSiteplex() {
  if (auto err = app::checkSiteplexAddress(settings.siteplex)) {
    std::fprintf(stderr, "%s\n", err->msg.c_str());
    app::exitProcess(2);
  }
}

// The password for a user named in the broker URI without one; an environment variable keeps it
// out of the process list.
constexpr const char* kMqttPasswordVariable = "TERVANO_MQTT_PASSWORD";

// Reads the password and takes it out of the environment, so that no child (the browser, the
// folder opener, what they start) inherits it. Before any thread starts: the environment is not
// safe to change while another thread may read it.
std::optional<std::string> takeMqttPassword() {
  std::optional<std::string> password;
  if (const char* p = std::getenv(kMqttPasswordVariable)) password = p;
  ::unsetenv(kMqttPasswordVariable);
  return password;
}

// A broker that cannot be reached or refuses us at start ends the program before anything is served.
// The attempt may take a minute (two connect time-outs); a shutdown signal meanwhile ends the
// process from the shutdown thread. The options that only matter with --mqtt say so without it.
void connectMqtt(App& a) {
  const std::string discoveryPrefix = tervano::mqtt::DiscoveryPrefixFromOption(settings.mqttDiscovery);
  if (!settings.mqtt) {
    if (!settings.brokerCa.empty()) LOG_WARNING("--broker-ca has no effect without --mqtt");
    if (!discoveryPrefix.empty()) LOG_WARNING("--mqtt-discovery has no effect without --mqtt");
    return;
  }
  tervano::mqtt::Config config;
  config.broker = settings.broker;
  config.caFile = settings.brokerCa;
  config.discoveryPrefix = discoveryPrefix;
  config.password = a.mqttPassword;
  auto client = tervano::mqtt::Client::Connect(config);
  startStep(a, [&] {
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().msg.c_str());
      app::exitProcess(2);
    }
    a.mqtt = std::make_shared<tervano::mqtt::MqttSink>(std::move(*client));
  });
}

// The time the sinks get at shutdown (the recording's files to reach the disk); a disk that hangs
// longer loses at most what the last periodic flush has not covered.
constexpr std::chrono::seconds kSinksStopLimit{5};

// A folder that cannot be recorded into ends the program before anything is served.
void startRecording(App& a) {
  if (settings.record.empty()) return;
  auto recorder = tervano::recorder::Recorder::Create(settings.record);
  startStep(a, [&] {
    if (!recorder) {
      std::fprintf(stderr, "%s\n", recorder.error().msg.c_str());
      app::exitProcess(2);
    }
    // A file grown to the process's size limit (ulimit -f) must fail the write, as a full disk
    // does, instead of killing the program with SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    a.recorder = std::move(*recorder);
    a.history = tervano::history::History::Create({a.recorder->Folder()});
  });
}

// A value of --metrics that can never be listened on is refused before anything starts.
void checkMetrics() {
  if (auto err = app::checkMetricsAddress(settings.metrics)) {
    std::fprintf(stderr, "%s\n", err->msg.c_str());
    app::exitProcess(2);
  }
}

// The metrics listener, before anything is served: an address that cannot be listened on ends the
// program with the reason, as a recording folder that cannot be written does.
void startMetrics(App& a) {
  if (settings.metrics.empty()) return;
  a.metrics = std::make_shared<tervano::metrics::MetricsSink>();
  tervano::metrics::ProgramFigures figures;
  figures.version = app::coreVersion;
  figures.webUiVersion = app::webUiVersion;
  figures.buildTime = app::buildTime;
  figures.started = std::chrono::system_clock::now();
  figures.browsersConnected = [&a] { return static_cast<std::uint64_t>(a.hub.subscriberCount()); };
  figures.stdoutDroppedLines = [] { return tervano::standardOutput().droppedLines(); };
  figures.sinkDroppedReadings = [&a] { return a.sinks.DroppedReadings(); };
  figures.mqttConnected = [&a]() -> std::optional<bool> {
    if (!a.mqtt) return std::nullopt;
    return a.mqtt->Connected();
  };
  // checkMetrics has read it already.
  const auto address = tervano::parseHostPort(settings.metrics, tervano::PortRule::Required);
  auto server = tervano::metrics::MetricsServer::Listen(
      address->host, std::to_string(address->port),
      [&a, figures] { return tervano::metrics::RenderMetrics(figures, a.metrics->Snapshot()); });
  startStep(a, [&] {
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().msg.c_str());
      app::exitProcess(2);
    }
    a.metricsServer = std::move(*server);
    if (!a.metricsServer->Loopback())
      LOG_WARNING("metrics at http://%s/metrics can be read from other computers",
                  a.metricsServer->LocalAddress().c_str());
    a.metricsServer->Start();
  });
}

// Under a service manager: READY=1 once the page answers, then the watchdog's beats.
void startServiceWatch(App& a) {
  if (!a.notifier) return;
  const int port = std::atoi(a.server.Addr.substr(a.server.Addr.rfind(':') + 1).c_str());
  const auto bound = tervano::service::ServiceWatch::PageCheckBound(a.notifier->WatchdogInterval());
  a.watch = std::make_unique<tervano::service::ServiceWatch>(
      a.notifier, a.liveness,
      [port, host = a.server.Addr, bound] { return tervano::service::ProbePage(port, host, "/", bound); },
      "serving http://" + a.server.Addr);
  a.watch->Start();
}

// The alarms of --alarm: told in the log, on the desktop, by --on-alarm, over MQTT and on the page.
std::shared_ptr<tervano::alarms::AlarmSink> createAlarms(App& a) {
  tervano::alarms::AlarmConfig config;
  config.rules = settings.alarms;
  config.onAlarm = settings.onAlarm;
  if (a.mqtt) {
    config.mqtt = [&a](const std::string& topic, const std::string& payload) {
      a.mqtt->PublishRetained(topic, payload);
    };
    config.availabilityRoot = a.mqtt->availabilityRoot();
    config.discoveryPrefix = tervano::mqtt::DiscoveryPrefixFromOption(settings.mqttDiscovery);
  }
  // Kept by the registry, so that a browser's greeting carries the latest one and misses no change.
  config.page = [&a](const std::string& message) { a.deviceRegistry->SetPageState("alarms", message); };
  auto alarms = tervano::alarms::AlarmSink::Create(config);
  if (!alarms) {
    std::fprintf(stderr, "%s\n", alarms.error().msg.c_str());
    app::exitProcess(2);
  }
  return *alarms;
}

// The consumers of readings, one line each, in the order every reading reaches them: standard
// output, the page, then the exports the options ask for.
void assembleSinks(App& a) {
  startStep(a, [&] {
    a.sinks.Add(std::make_shared<tervano::console::ConsoleSink>(tervano::standardOutput()));
    a.sinks.Add(a.deviceRegistry);
    if (!settings.alarms.empty()) a.sinks.Add(a.alarms = createAlarms(a));
    if (a.mqtt) a.sinks.Add(a.mqtt);
    if (!settings.siteplex.empty()) a.sinks.Add(std::make_shared<tervano::siteplex::SiteplexSink>(a.grpc));
    if (a.recorder) a.sinks.Add(a.recorder);
    if (a.history) a.sinks.Add(a.history);  // the names and formats of the modules it lists
    if (a.metrics) a.sinks.Add(a.metrics);
    a.loops.sinks = &a.sinks;
    a.loops.failures = a.metrics.get();
    a.loops.liveness = &a.liveness;
  });
}

// Before the web server listens: the recording folder, MQTT, the data-collection server
// (connecting in the background), the sinks, the websocket hub with the registry's greeting, the
// routes and the server thread.
void startBackends(App& a) {
  startMetrics(a);
  startRecording(a);
  connectMqtt(a);
  if (!settings.siteplex.empty()) (void)a.grpc.Dial(settings.siteplex, tervano::siteplex::builtinCaPem());
  assembleSinks(a);
  a.deviceRegistry->setHub(&a.hub);
  a.hub.OnNewSubscriber = [&a](std::shared_ptr<tervano::wshandler::Subscriber> s,
                               const tervano::wshandler::WsHandler::JoinFunc& join) {
    a.deviceRegistry->onNewSubscriber(s, join);
  };
  if (settings.dev) a.hub.AcceptOptions.emplace().InsecureSkipVerify = true;

  a.server.routes.devices = tervano::web::devicesHandler([&a] { return a.deviceRegistry->devicesJSON(); });
  // Without --record it answers that history needs it.
  a.server.routes.history = tervano::history::RouteHandler(a.history);
  a.server.routes.ws = [&a](boost::beast::tcp_stream&& stream,
                            boost::beast::http::request<boost::beast::http::string_body>&& req) {
    a.hub.SubscribeHandler(std::move(stream), std::move(req));
  };
  a.server.routes.files = tervano::files::ServeHTTP;
  std::thread([&a] { tervano::web::serve(a.server, a.listenResult); }).detach();
}

// Takes the server thread's listen result; false when it found no free port.
bool waitUntilListening(App& a) { return a.listenResult.recv().value_or(false); }

// Without a free port there is no page to serve: a failure of its own, said on standard error.
[[noreturn]] void noFreePort(const App& a) {
  std::fprintf(stderr, "no free port on localhost from %d to %d\n", a.server.FirstPort, a.server.LastPort);
  app::exitProcess(1);
}

// Simulated devices stand in for the USB bus when asked for; they must be in place before the
// listener's first scan.
void installSimulator() {
  if (settings.simulate.empty()) return;
  auto sim = tervano::sim::CreateFromOption(settings.simulate);
  if (!sim) {
    std::fprintf(stderr, "%s\n", sim.error().msg.c_str());
    app::exitProcess(2);
  }
  tervano::usb::installHidBackend(*sim);
}

// Once the server listens: the hot-plug listener, the browser, the tray.
void startServing(App& a, app::InterruptQueue& interruptQueue) {
  installSimulator();
  a.listener = tervano::usb::HotplugListener::CreateHotplugListener();
  // The page names the modules it cannot show and tells the user what to do about them.
  a.listener->OnInaccessible([&a](const std::vector<tervano::usb::HotplugListener::Inaccessible>& modules) {
    std::vector<app::inaccessibleModule> list;
    for (const auto& m : modules) list.push_back({m.path, m.reason});
    a.deviceRegistry->SetInaccessible(std::move(list));
  });
  // A device whose set-up fails is opened and set up again by later scans, after a growing pause.
  a.loops.setupFailed = [&a](const std::string& path, const tervano::Failure& why) {
    a.listener->RetryLater(path, why.msg);
  };
  a.loops.setupDone = [&a](const std::string& path) { a.listener->SetupDone(path); };
  a.listener->Start([&a](std::shared_ptr<tervano::usb::TrelbusUsb> transport) {
    app::onNewDevice(a.loops, std::move(transport));
  });
  if (!settings.noBrowser) tervano::desktop::openBrowser(a.server.Addr);
  // Quit asks for the same orderly shutdown as Ctrl-C, waiting while a notice is pending.
  const std::string recordings = a.recorder ? a.recorder->Folder() : std::string();
  std::thread(tervano::desktop::runTray, a.server.Addr, recordings, [&interruptQueue] {
    interruptQueue.send(SIGINT);
  }).detach();
  startServiceWatch(a);
}

// No further start-up step runs; the hot-plug listener stops, and the sinks end (the recording
// reaches the disk, MQTT disconnects); every other thread ends with the process.
void shutDown(App& a) {
  a.gate.close();
  if (a.watch) {
    a.watch->Stopping();
  } else if (a.notifier) {
    (void)a.notifier->Send("STOPPING=1");
  }
  if (a.listener) a.listener->Stop();
  a.sinks.Stop(std::chrono::steady_clock::now() + kSinksStopLimit);
  tervano::desktop::removeTrayIconFile();  // an interrupt ends the process without quitting the tray
}

// The shutdown thread: waits for one notice (a shutdown signal, the tray's Quit, standard output's
// reader gone) at any moment from before start-up on, then shuts down and ends the process.
void startShutdownThread(App& a, app::InterruptQueue& interruptQueue) {
  tervano::standardOutput().onReaderGone([&interruptQueue] { interruptQueue.trySend(SIGPIPE); });
  app::deliverInterrupts(interruptQueue);
  std::thread([&a, &interruptQueue] {
    interruptQueue.recv();
    shutDown(a);
    app::exitProcess(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  app::reserveStandardDescriptors();  // before anything opens a descriptor
  tervano::log::init();
  app::blockInterrupts();  // before any thread exists, so that every thread inherits the mask

  settings = app::parseCommandLine(argc, argv);
  if (settings.version) {
    std::fputs(app::versionText(settings.programName).c_str(), stdout);
    app::exitProcess(0);
  }
  configureLogger();
  checkSiteplex();
  checkMetrics();
  // Before any thread starts: it takes the manager's variables out of the environment.
  std::shared_ptr<const tervano::service::Notifier> notifier = tervano::service::Notifier::FromEnvironment();
  std::optional<std::string> mqttPassword = takeMqttPassword();

  auto& a = *new App;  // shared with threads that are never joined; never destroyed
  a.notifier = std::move(notifier);
  a.mqttPassword = std::move(mqttPassword);
  auto& interruptQueue = *new app::InterruptQueue(app::kInterruptQueueCapacity);
  startShutdownThread(a, interruptQueue);

  startBackends(a);
  LOG_DEBUG("wait");
  const bool listening = waitUntilListening(a);
  startStep(a, [&] {
    if (!listening) noFreePort(a);
    startServing(a, interruptQueue);
  });
  park();
}
