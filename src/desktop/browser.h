// Opens the program's page in the desktop's default browser through the URL opener "xdg-open".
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

}  // namespace tervano::desktop
