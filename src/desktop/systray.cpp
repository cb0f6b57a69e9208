#include "desktop/systray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/write_all.h"

namespace tervano::desktop::systray {
namespace {

// Clicks waiting for the click loop. A person clicks a few times a second at most, and the loop
// takes each within the moment it takes to start an opener, so it never fills; were it full, the
// toolkit thread would rather drop a click (logged) than freeze the menu.
constexpr std::size_t kClickQueueCapacity = 64;

struct State {
  // Any thread.
  std::atomic<bool> started{false};
  std::atomic<bool> quitRequested{false};
  std::atomic<int> nextItemId{1};
  Chan<int> clicks{kClickQueueCapacity};

  // Toolkit thread only (written by run() before the loop starts, then by queued tasks).
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<int, GtkWidget*> items;
  std::string iconDescription;

  // The PNG handed to the indicator; empty while there is none. Guarded by iconMu: the shutdown
  // after an interrupt removes it from another thread.
  std::mutex iconMu;
  std::string iconPath;
  bool iconWithdrawn = false;  // guarded by iconMu: removeIconFile ran, no icon file is written any more
  bool ended = false;          // quit ran: later tasks are dropped
};

// Never destroyed: the click loop and queued tasks may use it until the process ends.
State& state() {
  static State* s = new State;
  return *s;
}

using Task = std::function<void(State&)>;

gboolean runTask(gpointer data) {
  State& s = state();
  if (!s.ended) (*static_cast<Task*>(data))(s);
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<Task*>(data); }

// Idle sources of one priority run in the order they were added, so tasks keep their call order
// (an item is created before it is hidden).
void post(Task task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &runTask, new Task(std::move(task)), &deleteTask);
}

void onActivate(GtkMenuItem*, gpointer data) {
  const int id = GPOINTER_TO_INT(data);
  if (!state().clicks.trySend(id)) LOG_WARNING("tray: click on item %d dropped, the click loop is stuck", id);
}

void removeIconFileLocked(State& s) {
  if (s.iconPath.empty()) return;
  if (::unlink(s.iconPath.c_str()) != 0 && errno != ENOENT) {
    LOG_ERROR("tray icon: removing %s: %s", s.iconPath.c_str(), std::strerror(errno));
  }
  s.iconPath.clear();
}

Result<std::string> writeIconFileIn(const std::string& dir, const std::string& id,
                                    const std::vector<std::uint8_t>& png) {
  std::string path = dir + "/" + id + "-icon-XXXXXX.png";
  const int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return Failure{strprintf("creating %s: %s", path.c_str(), std::strerror(errno))};
  const Error err = writeAll(fd, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  ::close(fd);
  if (err) {
    ::unlink(path.c_str());
    return Failure{strprintf("writing %s: %s", path.c_str(), err->msg.c_str())};
  }
  return path;
}

// In the temporary directory ($TMPDIR), or in the standard one when $TMPDIR names a folder that is
// missing, full or not ours to write.
Result<std::string> writeIconFile(const std::string& id, const std::vector<std::uint8_t>& png) {
  const std::string dir = g_get_tmp_dir();
  auto path = writeIconFileIn(dir, id, png);
  if (path.ok() || dir == P_tmpdir) return path;
  LOG_DEBUG("tray icon: %s; using %s", path.error().msg.c_str(), P_tmpdir);
  return writeIconFileIn(P_tmpdir, id, png);
}

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | b[at + 1] << 8; }
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

}  // namespace

Result<std::span<const std::uint8_t>> pngInIco(std::span<const std::uint8_t> iconFile) {
  constexpr std::size_t kDirSize = 6, kEntrySize = 16;
  constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (iconFile.size() < kDirSize + kEntrySize) return Failure{"icon file too short"};
  if (le16(iconFile, 0) != 0 || le16(iconFile, 2) != 1) return Failure{"not an ICO file"};
  if (le16(iconFile, 4) == 0) return Failure{"ICO file without images"};
  const std::uint64_t size = le32(iconFile, kDirSize + 8), offset = le32(iconFile, kDirSize + 12);
  if (offset + size > iconFile.size()) return Failure{"ICO image runs past the end of the file"};
  const auto image = iconFile.subspan(offset, size);
  if (image.size() < sizeof kPngSignature ||
      std::memcmp(image.data(), kPngSignature, sizeof kPngSignature) != 0) {
    return Failure{"the ICO image is not a PNG"};
  }
  return image;
}

Error run(const std::string& id, std::function<void()> onReady) {
  State& s = state();
  if (s.started.exchange(true)) return makeError("the tray already ran in this process");
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return makeError("no display");
  GError* err = nullptr;
  // The indicator exports itself on this shared connection; the reference is kept for good.
  if (g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err) == nullptr) {
    Error e = makeError(strprintf("no session bus: %s", err->message));
    g_error_free(err);
    return e;
  }
  s.id = id;
  s.indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
  s.menu = gtk_menu_new();
  app_indicator_set_menu(s.indicator, GTK_MENU(s.menu));
  try {
    std::thread(std::move(onReady)).detach();
  } catch (const std::system_error& e) {
    LOG_ERROR("tray: cannot start the ready hook: %s", e.what());
  }
  gtk_main();
  return {};
}

void setTitle(const std::string& title) {
  post([title](State& s) { app_indicator_set_title(s.indicator, title.c_str()); });
}

void setIcon(std::span<const std::uint8_t> iconFile) {
  auto png = pngInIco(iconFile);
  if (!png.ok()) {
    LOG_ERROR("tray icon: %s", png.error().msg.c_str());
    return;
  }
  post([bytes = std::vector<std::uint8_t>(png->begin(), png->end())](State& s) {
    // Under the lock from the file's creation on, so that a removeIconFile on another thread
    // either removes this file or keeps it from being made.
    std::lock_guard lk(s.iconMu);
    if (s.iconWithdrawn) return;
    auto path = writeIconFile(s.id, bytes);
    if (!path.ok()) {
      LOG_ERROR("tray icon: %s", path.error().msg.c_str());
      return;
    }
    app_indicator_set_icon_full(s.indicator, path->c_str(), s.iconDescription.c_str());
    removeIconFileLocked(s);
    s.iconPath = std::move(*path);
  });
}

void setTooltip(const std::string& tooltip) {
  post([tooltip](State& s) {
    s.iconDescription = tooltip;
    std::lock_guard lk(s.iconMu);
    if (!s.iconPath.empty()) app_indicator_set_icon_full(s.indicator, s.iconPath.c_str(), tooltip.c_str());
  });
}

MenuItem addMenuItem(const std::string& title, const std::string& tooltip) {
  const MenuItem item(state().nextItemId++);
  post([id = item.id(), title, tooltip](State& s) {
    GtkWidget* widget = gtk_menu_item_new_with_label(title.c_str());
    gtk_widget_set_tooltip_text(widget, tooltip.c_str());
    g_signal_connect(widget, "activate", G_CALLBACK(onActivate), GINT_TO_POINTER(id));
    gtk_menu_shell_append(GTK_MENU_SHELL(s.menu), widget);
    gtk_widget_show(widget);
    s.items[id] = widget;
  });
  return item;
}

void MenuItem::hide() const {
  post([id = id_](State& s) {
    if (auto it = s.items.find(id); it != s.items.end()) gtk_widget_hide(it->second);
  });
}

void addSeparator() {
  post([](State& s) {
    GtkWidget* widget = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(s.menu), widget);
    gtk_widget_show(widget);
  });
}

void quit() {
  if (state().quitRequested.exchange(true)) return;
  post([](State& s) {
    s.ended = true;
    // Dropping the indicator withdraws it and its menu from the session bus.
    app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_clear_object(&s.indicator);
    removeIconFile();
    gtk_main_quit();
  });
}

void removeIconFile() {
  State& s = state();
  std::lock_guard lk(s.iconMu);
  removeIconFileLocked(s);
  s.iconWithdrawn = true;
}

Chan<int>& clicks() { return state().clicks; }

}  // namespace tervano::desktop::systray
