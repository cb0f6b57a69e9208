// Entry: command line, logger, start-up in a fixed order, wait for an interrupt, shut down.
// Threads are never joined, so everything they share lives in one App that is never destroyed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/build_info.h"
#include "app/device_loop.h"
#include "app/options.h"
#include "app/process.h"
#include "app/registry.h"
#include "base/log.h"
#include "desktop/browser.h"
#include "desktop/tray.h"
#include "exports/mqtt/mqtt_client.h"
#include "exports/recorder/recorder.h"
#include "exports/siteplex/builtin_ca.h"
#include "exports/siteplex/grpc_client.h"
#include "sim/create.h"
#include "trelbus/usb/hotplug_listener.h"
#include "web/files/serve_http.h"
#include "web/server/devices_route.h"
#include "web/server/web_server.h"
#include "web/wshandler/wshandler.h"

namespace {

namespace app = tervano::app;
using app::settings;

struct App {
  app::deviceMap deviceRegistry{settings.programName, std::string(app::coreVersion)};
  tervano::wshandler::WsHandler hub;
  app::LoopContext loops;
  std::shared_ptr<tervano::usb::HotplugListener> listener;
  std::unique_ptr<tervano::mqtt::Client> mqtt;
  std::unique_ptr<tervano::recorder::Recorder> recorder;
  tervano::siteplex::GRPC grpc;
  tervano::web::Server server;
  tervano::Chan<bool> listenResult{0};  // one-shot hand-over from the server thread
};

void configureLogger() { tervano::log::setLevel(tervano::log::levelFromVerbosity(settings.verbosity)); }

// The password for a user named in the broker URI without one; an environment variable keeps it
// out of the process list.
constexpr const char* kMqttPasswordVariable = "TERVANO_MQTT_PASSWORD";

// A broker that cannot be reached or refuses us at start ends the program before anything is served.
void connectMqtt(App& a) {
  if (!settings.mqtt) return;
  tervano::mqtt::Config config;
  config.broker = settings.broker;
  config.caFile = settings.brokerCa;
  config.discoveryPrefix = settings.mqttDiscovery;
  if (const char* password = std::getenv(kMqttPasswordVariable)) config.password = password;
  auto client = tervano::mqtt::Client::Connect(config);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().msg.c_str());
    app::exitProcess(2);
  }
  a.mqtt = std::move(*client);
}

// The time the files get at shutdown to reach the disk; a disk that hangs longer loses at most
// what the last periodic flush has not covered.
constexpr std::chrono::seconds kRecordingCloseLimit{5};

// A folder that cannot be recorded into ends the program before anything is served.
void startRecording(App& a) {
  if (settings.record.empty()) return;
  auto recorder = tervano::recorder::Recorder::Create(settings.record);
  if (!recorder) {
    std::fprintf(stderr, "%s\n", recorder.error().msg.c_str());
    app::exitProcess(2);
  }
  // A file grown to the process's size limit (ulimit -f) must fail the write, as a full disk
  // does, instead of killing the program with SIGXFSZ.
  std::signal(SIGXFSZ, SIG_IGN);
  a.recorder = std::move(*recorder);
}

// Before the web server listens: the recording folder, MQTT, the data-collection server
// (connecting in the background), the websocket hub with the registry's greeting.
void startBackends(App& a) {
  startRecording(a);
  connectMqtt(a);
  if (!settings.siteplex.empty()) (void)a.grpc.Dial(settings.siteplex, tervano::siteplex::builtinCaPem());
  a.deviceRegistry.setHub(&a.hub);
  a.hub.OnNewSubscriber = [&a](std::shared_ptr<tervano::wshandler::Subscriber> s) {
    a.deviceRegistry.onNewSubscriber(s);
  };
  if (settings.dev) a.hub.AcceptOptions.emplace().InsecureSkipVerify = true;
  a.loops = app::LoopContext{&a.deviceRegistry, a.mqtt.get(), &a.grpc, 1};
  a.loops.recorder = a.recorder.get();

  a.server.routes.devices = tervano::web::devicesHandler([&a] { return a.deviceRegistry.devicesJSON(); });
  a.server.routes.ws = [&a](boost::beast::tcp_stream&& stream,
                            boost::beast::http::request<boost::beast::http::string_body>&& req) {
    a.hub.SubscribeHandler(std::move(stream), std::move(req));
  };
  a.server.routes.files = tervano::files::ServeHTTP;
  std::thread([&a] { tervano::web::serve(a.server, a.listenResult); }).detach();
}

// Takes the server thread's listen result; false when it found no free port.
bool waitUntilListening(App& a) { return a.listenResult.recv().value_or(false); }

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
    a.deviceRegistry.SetInaccessible(std::move(list));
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
}

// The hot-plug listener stops, the recording reaches the disk and MQTT disconnects; every other
// thread ends with the process.
void shutDown(App& a) {
  a.listener->Stop();
  if (a.recorder) a.recorder->Close(kRecordingCloseLimit);
  if (a.mqtt) a.mqtt->Disconnect(std::chrono::milliseconds(250));
  tervano::desktop::removeTrayIconFile();  // an interrupt ends the process without quitting the tray
}

}  // namespace

int main(int argc, char** argv) {
  tervano::log::init();
  app::blockInterrupts();  // before any thread exists, so that every thread inherits the mask

  settings = app::parseCommandLine(argc, argv);
  if (settings.version) {
    std::fputs(app::versionText(settings.programName).c_str(), stdout);
    app::exitProcess(0);
  }
  configureLogger();

  auto& a = *new App;  // shared with threads that are never joined; never destroyed
  startBackends(a);
  LOG_DEBUG("wait");
  if (!waitUntilListening(a)) app::exitProcess(0);

  auto& interruptQueue = *new app::InterruptQueue(app::kInterruptQueueCapacity);
  startServing(a, interruptQueue);
  app::deliverInterrupts(interruptQueue);
  interruptQueue.recv();

  shutDown(a);
  app::exitProcess(0);
}
