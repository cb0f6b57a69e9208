// PageProbe: asks the program's own web server for its page, as a browser would, to learn whether
// it still answers. A plain blocking client with one deadline for the whole exchange.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace tervano::service {

// GET `path` from 127.0.0.1:`port` with the Host `host` ("localhost:8787") and "Connection:
// close", and reads the answer to its end. Success: the status line came and said 200, within
// `bound`. Fails naming what went wrong: refused, no answer in time, another status. Any thread;
// returns within `bound` (plus the time of one close).
Error ProbePage(int port, const std::string& host, const std::string& path, std::chrono::milliseconds bound);

}  // namespace tervano::service
