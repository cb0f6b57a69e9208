#include "base/log.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

#include "base/log_sink.h"
#include "base/output_queue.h"
#include "base/time_text.h"
#include "base/write_all.h"

namespace tervano::log {
namespace {

using Clock = std::chrono::steady_clock;

enum class Layout { Undecided, Terminal, KeyValue };

struct LevelStyle {
  const char* name;  // key=value layout
  const char* tag;   // terminal layout: the upper-case name cut to four letters
  int colour;
};

constexpr LevelStyle kStyles[] = {
    {"panic", "PANI", 31}, {"fatal", "FATA", 31}, {"error", "ERRO", 31}, {"warning", "WARN", 33},
    {"info", "INFO", 36},  {"debug", "DEBU", 37}, {"trace", "TRAC", 37},
};

// Terminal messages are padded so that anything written after them lines up.
constexpr std::size_t kMessageColumns = 44;

// How long a fatal line may wait for standard output's reader before the process ends anyway.
constexpr auto kFinishLimit = std::chrono::seconds(1);

std::atomic<int> g_level{static_cast<int>(Level::Warning)};
std::atomic<Clock::rep> g_start{Clock::now().time_since_epoch().count()};

std::mutex g_mu;
int g_fd = STDOUT_FILENO;             // guarded by g_mu
Layout g_layout = Layout::Undecided;  // guarded by g_mu
Sink* g_sink = nullptr;               // guarded by g_mu; set by tests only

const LevelStyle& styleOf(Level l) {
  const int i = static_cast<int>(l);
  return kStyles[i >= 0 && i <= 6 ? i : 6];
}

// The part after the last '/', trailing slashes ignored, as a path's base name.
std::string_view baseName(const char* file) {
  std::string_view f = file ? file : "";
  if (f.empty()) return ".";
  while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
  if (f == "/") return f;
  const auto slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

std::string callerField(const char* file, int line, const char* func) {
  const std::string_view base = baseName(file);
  std::string_view fn = func ? func : "";
  if (fn.size() > 8) fn = fn.substr(0, 8);
  return strprintf("%.*s:%.3d:%8.*s:", static_cast<int>(base.size()), base.data(), line,
                   static_cast<int>(fn.size()), fn.data());
}

bool bareValue(std::string_view v) {
  for (const char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void appendPair(std::string& out, const char* key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  if (bareValue(value)) {
    out += value;
  } else {
    out += quote(value);
  }
}

std::string terminalLine(Level l, std::string_view caller, std::string_view msg, Clock::time_point now) {
  const LevelStyle& st = styleOf(l);
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
      now - Clock::time_point(Clock::duration(g_start.load())));
  std::string out =
      strprintf("\x1b[%dm%s\x1b[0m[%04lld]", st.colour, st.tag, static_cast<long long>(elapsed.count()));
  out += caller;
  out += ' ';
  out += msg;
  const std::size_t width = runeCount(msg);
  if (width < kMessageColumns) out.append(kMessageColumns - width, ' ');
  out += " \n";
  return out;
}

std::string keyValueLine(Level l, std::string_view caller, std::string_view msg, std::time_t wall) {
  std::string out;
  appendPair(out, "time", rfc3339(std::chrono::system_clock::from_time_t(wall)));
  appendPair(out, "level", styleOf(l).name);
  if (!msg.empty()) appendPair(out, "msg", msg);
  appendPair(out, "file", caller);
  out += '\n';
  return out;
}

}  // namespace

void init() { g_start = Clock::now().time_since_epoch().count(); }

void setLevel(Level l) { g_level = static_cast<int>(l); }

Level level() { return static_cast<Level>(g_level.load()); }

Level levelFromVerbosity(long long c) {
  return c >= 2 ? Level::Debug : c == 1 ? Level::Info : Level::Warning;
}

void write(Level l, const char* file, int line, const char* func, std::string_view msg) {
  const auto now = Clock::now();
  const std::time_t wall = std::time(nullptr);
  const std::string caller = callerField(file, line, func);
  std::lock_guard lk(g_mu);
  if (g_sink != nullptr) {
    g_sink->consume({l, caller, msg});
    return;
  }
  if (g_layout == Layout::Undecided) {
    termios attrs;
    g_layout = ::tcgetattr(g_fd, &attrs) == 0 ? Layout::Terminal : Layout::KeyValue;
  }
  std::string out =
      g_layout == Layout::Terminal ? terminalLine(l, caller, msg, now) : keyValueLine(l, caller, msg, wall);
  // Standard output's queue never waits, so the lock is never held while a reader dawdles.
  if (g_fd == STDOUT_FILENO) {
    standardOutput().push(std::move(out));
  } else {
    (void)writeAll(g_fd, out);  // nowhere left to report a broken output
  }
}

void fatal(const char* file, int line, const char* func, std::string_view msg) {
  write(Level::Fatal, file, line, func, msg);
  finishStandardOutput(Clock::now() + kFinishLimit);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Other threads still run and use static objects: leave without running their destructors.
  ::_exit(1);
}

void setSink(Sink* sink) {
  std::lock_guard lk(g_mu);
  g_sink = sink;
}

void setOutputForTest(int fd) {
  std::lock_guard lk(g_mu);
  g_fd = fd;
  g_layout = Layout::Undecided;
}

}  // namespace tervano::log
