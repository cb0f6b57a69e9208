// The system-tray package: one tray icon per process, an application indicator (exported on the
// D-Bus session bus) with a GTK 3 menu. run() owns the toolkit loop on its calling thread; every
// other operation may be called from any thread and is queued, in call order, to that loop.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/chan.h"
#include "base/result.h"

namespace tervano::desktop::systray {

// A handle to one entry of the tray menu; the entry itself lives until the process ends.
class MenuItem {
 public:
  explicit MenuItem(int id) : id_(id) {}

  // The number that clicks() delivers for this item; unique within the process.
  int id() const { return id_; }
  // The item stays in the menu but is not shown. Any thread.
  void hide() const;

 private:
  int id_;
};

// Initialises the toolkit, creates the indicator with the stable `id` (it names the D-Bus object
// /org/ayatana/NotificationItem/<id>) and its empty menu, calls onReady once on a thread of its own
// and runs the toolkit loop on the calling thread until quit(). Returns empty after quit(), or at
// once, without calling onReady, an error naming what is missing when there is no desktop (no
// display, no session bus) or when the tray already ran in this process. Never touches the
// process locale (the toolkit would otherwise switch it to the user's, changing number formats).
Error run(const std::string& id, std::function<void()> onReady);

// The text shown next to the icon where the desktop shows indicator labels.
void setTitle(const std::string& title);
// `iconFile` is an icon file (ICO) whose first image is a PNG. The toolkit's image loader refuses
// such files, so the PNG is written to a uniquely named file in the temporary directory ($TMPDIR,
// or the standard one when $TMPDIR cannot take it) and the indicator points at it; the file is
// removed when the icon changes or the tray quits. A file that is not such an ICO is reported in
// the log and leaves the icon as it was.
void setIcon(std::span<const std::uint8_t> iconFile);
// Indicators have no tooltip: the text becomes the icon's accessible description.
void setTooltip(const std::string& tooltip);
// Appends an enabled, visible item at the bottom of the menu (the indicator does not show item
// tooltips).
MenuItem addMenuItem(const std::string& title, const std::string& tooltip);
void addSeparator();
// Ends the toolkit loop and removes the indicator and its icon file. Only the first call counts;
// later calls, and every operation queued after it, have no effect.
void quit();

// Removes the icon file now, leaving the indicator as it is (the desktop may show no icon until
// the process ends), and keeps later setIcon calls from writing one. For a process that ends
// without quit(). Any thread.
void removeIconFile();

// Clicks of every menu item, as the item's id, in click order. Each click gets its place while
// the receiver is busy with an earlier one (kClickQueueCapacity in systray.cpp); the receiver
// must not wait on anything slow, so that the queue cannot fill.
Chan<int>& clicks();

// The PNG image of the first entry of an ICO file, as a view into `iconFile`; an error when the
// file is no ICO or its first image is not a PNG.
Result<std::span<const std::uint8_t>> pngInIco(std::span<const std::uint8_t> iconFile);

}  // namespace tervano::desktop::systray
