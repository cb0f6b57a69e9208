// Placeholder logger: plain lines on standard output until the full layouts land.
#include "base/log.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace tervano::log {
namespace {
std::atomic<int> g_level{static_cast<int>(Level::Warning)};
std::mutex g_mu;
int g_fd = 1;
}  // namespace

void init() {}
void setLevel(Level l) { g_level = static_cast<int>(l); }
Level level() { return static_cast<Level>(g_level.load()); }
Level levelFromVerbosity(long long c) { return c >= 2 ? Level::Debug : c == 1 ? Level::Info : Level::Warning; }

void write(Level, const char* file, int line, const char* func, std::string_view msg) {
  std::string s = strprintf("%s:%.3d:%8.8s: ", file, line, func);
  s.append(msg);
  s += '\n';
  std::lock_guard lk(g_mu);
  (void)!::write(g_fd, s.data(), s.size());
}

void fatal(const char* file, int line, const char* func, std::string_view msg) {
  write(Level::Fatal, file, line, func, msg);
  std::_Exit(1);
}

void setOutputForTest(int fd) { g_fd = fd; }

}  // namespace tervano::log
