#include "desktop/tray.h"

#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/output_queue.h"
#include "desktop/browser.h"
#include "desktop/systray.h"
#include "desktop/tray_icon/tray_icon.h"

namespace tervano::desktop {
namespace {

// Names the indicator's object on the session bus, so it must not change between releases.
constexpr const char* kIndicatorId = "tervano";
constexpr const char* kTitle = "KVO Tervano";

struct TrayMenu {
  systray::MenuItem openBrowser;
  std::optional<systray::MenuItem> openRecordings;  // only while recording
  systray::MenuItem toggleLogWindow, quit;
};

struct TrayTargets {
  std::string listenAddress;
  std::string recordingsFolder;  // empty: not recording
};

void clickLoop(TrayMenu menu, TrayTargets targets, std::function<void()> onQuit) {
  for (;;) {
    const std::optional<int> clicked = systray::clicks().recv();
    if (!clicked) return;  // never closed: the loop runs until the process ends
    if (*clicked == menu.openBrowser.id()) {
      LOG_DEBUG("tray: Open Browser");
      openBrowser(targets.listenAddress);
    } else if (menu.openRecordings && *clicked == menu.openRecordings->id()) {
      LOG_DEBUG("tray: Open Recordings Folder");
      openFolder(targets.recordingsFolder);
    } else if (*clicked == menu.quit.id()) {
      LOG_DEBUG("tray: Quit");
      systray::quit();
      if (onQuit) onQuit();
    }
    // "Toggle Log Window" is hidden and has no log window to toggle.
  }
}

void onReady(const TrayTargets& targets, const std::function<void()>& onQuit) {
  standardOutput().push("on ready\n");  // beside the log lines, never waiting for the reader
  systray::setTitle(kTitle);
  systray::setIcon(trayIconFile());
  systray::setTooltip(kTitle);
  const systray::MenuItem openItem = systray::addMenuItem("Open Browser", "Open Browser");
  std::optional<systray::MenuItem> recordingsItem;
  if (!targets.recordingsFolder.empty())
    recordingsItem = systray::addMenuItem("Open Recordings Folder", "Open Recordings Folder");
  const systray::MenuItem toggleItem = systray::addMenuItem("Toggle Log Window", "Toggle Log Window");
  toggleItem.hide();
  systray::addSeparator();
  const systray::MenuItem quitItem = systray::addMenuItem("Quit", "Quit Tervano");
  try {
    std::thread(clickLoop, TrayMenu{openItem, recordingsItem, toggleItem, quitItem}, targets, onQuit)
        .detach();
  } catch (const std::system_error& e) {
    LOG_ERROR("tray: cannot start the click loop: %s", e.what());
  }
}

}  // namespace

void runTray(const std::string& listenAddress, const std::string& recordingsFolder,
             std::function<void()> onQuit) {
  const Error err = systray::run(kIndicatorId, [targets = TrayTargets{listenAddress, recordingsFolder},
                                                onQuit = std::move(onQuit)] { onReady(targets, onQuit); });
  if (err) LOG_WARNING("no desktop (%s): running without a tray icon", err->msg.c_str());
}

void removeTrayIconFile() { systray::removeIconFile(); }

}  // namespace tervano::desktop
