// The program's tray icon: title, product icon and the menu "Open Browser", "Open Recordings
// Folder" (only while recording), "Toggle Log Window" (hidden), a separator and "Quit", with the
// click loop that acts on the menu.
#pragma once

#include <functional>
#include <string>

namespace tervano::desktop {

// The body of the tray thread: runs the toolkit loop on the calling thread and returns once the
// tray has quit. Once the toolkit is up, a thread of its own writes "on ready\n" on standard output,
// builds the menu and starts the click loop, which runs until the process ends: "Open Browser"
// calls openBrowser(listenAddress); "Open Recordings Folder", in the menu only when
// `recordingsFolder` is not empty, calls openFolder(recordingsFolder); "Quit" quits the tray (only
// the first time) and then calls `onQuit` on the click loop's thread. Without a desktop (no
// display, no session bus) it logs one warning and returns at once; the program goes on without a
// tray.
// Call once per process, from a thread that may block until the process ends.
void runTray(const std::string& listenAddress, const std::string& recordingsFolder,
             std::function<void()> onQuit);

// Removes the tray icon's file from the temporary directory. For the shutdown after an interrupt
// signal, which ends the process without quitting the tray: without it every Ctrl-C would leave
// one file behind. Any thread; harmless when there is no tray or it has quit.
void removeTrayIconFile();

}  // namespace tervano::desktop
