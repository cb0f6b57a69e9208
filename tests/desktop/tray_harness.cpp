// The tray as the program runs it, without the rest of the program: the tray thread serves the
// fixed address "localhost:12345" and Quit interrupts the main flow, which prints "interrupt <n>"
// and exits 0. SIGINT reaches the same queue, as in the program.
//   --linger-ms N           keep running N ms after the first interrupt, printing any further
//                           interrupt, so that a test can look at the process after Quit
//   --remove-icon-at-exit   remove the tray's icon file after the interrupt, as the program's
//                           shutdown does
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/process.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "base/write_all.h"
#include "desktop/tray.h"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  if (tervano::writeAll(STDOUT_FILENO, text)) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  namespace app = tervano::app;
  tervano::log::init();
  tervano::log::setLevel(tervano::log::Level::Debug);
  app::blockInterrupts();

  long lingerMs = 0;
  bool removeIcon = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--linger-ms") == 0 && i + 1 < argc) {
      lingerMs = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--remove-icon-at-exit") == 0) {
      removeIcon = true;
    } else {
      say(tervano::strprintf("unknown argument %s", argv[i]));
      return 2;
    }
  }

  static app::InterruptQueue interruptQueue(app::kInterruptQueueCapacity);
  std::thread([] {
    tervano::desktop::runTray("localhost:12345", "", [] { interruptQueue.send(SIGINT); });
    say("tray ended");
  }).detach();
  app::deliverInterrupts(interruptQueue);

  say(tervano::strprintf("interrupt %d", interruptQueue.recv().value_or(-1)));
  if (removeIcon) tervano::desktop::removeTrayIconFile();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lingerMs);
  while (auto more = interruptQueue.recvUntil(until)) say(tervano::strprintf("interrupt %d", *more));
  app::exitProcess(0);
}
