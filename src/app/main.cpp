// Entry: command line, logger, start-up in a fixed order, wait for an interrupt, shut down.
// Each subsystem adds its start-up step to one of the step functions below, in start-up order.
#include <cstdio>

#include "app/build_info.h"
#include "app/options.h"
#include "app/process.h"
#include "base/log.h"

namespace {

using tervano::app::settings;

void configureLogger() { tervano::log::setLevel(tervano::log::levelFromVerbosity(settings.verbosity)); }

// Before the web server listens: the MQTT client (a failed first connection ends the process with
// status 2), the data-collection server, the websocket hub, the routes, the server thread.
void startBackends() {}

// Takes the server thread's listen result; false when it found no free port.
bool waitUntilListening() { return true; }

// Once the server listens: the hot-plug listener, the browser, the tray (whose Quit item also
// puts into `interruptQueue`).
void startServing(tervano::app::InterruptQueue& /*interruptQueue*/) {}

// The hot-plug listener stops and MQTT disconnects; every other thread ends with the process.
void shutDown() {}

}  // namespace

int main(int argc, char** argv) {
  namespace app = tervano::app;
  tervano::log::init();
  app::blockInterrupts();  // before any thread exists, so that every thread inherits the mask

  settings = app::parseCommandLine(argc, argv);
  if (settings.version) {
    std::fputs(app::versionText(settings.programName).c_str(), stdout);
    app::exitProcess(0);
  }
  configureLogger();

  startBackends();
  LOG_DEBUG("wait");
  if (!waitUntilListening()) app::exitProcess(0);

  app::InterruptQueue interruptQueue(app::kInterruptQueueCapacity);
  startServing(interruptQueue);
  app::deliverInterrupts(interruptQueue);
  interruptQueue.recv();

  shutDown();
  app::exitProcess(0);
}
