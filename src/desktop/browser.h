// Opens the program's page in the desktop's default browser, and the recordings folder in its file
// manager, both through the desktop's opener "xdg-open".
#pragma once

#include <string>

namespace tervano::desktop {

// Starts "xdg-open http://<listenAddress>" as a child process (no shell) and returns at once: it
// never waits for the opener. The child starts with no signal blocked and default signal
// dispositions, whatever this thread's mask. A detached thread reaps it when it ends, so no zombie
// stays behind. When the opener cannot be started, or ends with a failure (no desktop, no
// browser), the page's address is logged at warning level and nothing else happens.
// Any thread may call it.
void openBrowser(const std::string& listenAddress);

// Starts "xdg-open <folder>" in the same way; on failure the folder's path is logged at warning
// level. Any thread may call it.
void openFolder(const std::string& folder);

}  // namespace tervano::desktop
