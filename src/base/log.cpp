#include "base/log.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "base/log_sink.h"
#include "base/output_queue.h"
#include "base/time_text.h"

namespace tervano::log {
namespace {

using Clock = std::chrono::steady_clock;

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
// Standard output's layout, decided at the first line written there.
std::optional<Layout> g_layout;  // guarded by g_mu
Sink* g_sink = nullptr;          // guarded by g_mu; set by tests only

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
    const bool ok =
        ascii::isAlnum(c) || c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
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

std::string terminalLine(const Record& r) {
  const LevelStyle& st = styleOf(r.level);
  std::string_view msg = r.msg;
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
      r.at - Clock::time_point(Clock::duration(g_start.load())));
  std::string out =
      strprintf("\x1b[%dm%s\x1b[0m[%04lld]", st.colour, st.tag, static_cast<long long>(elapsed.count()));
  out += r.caller;
  out += ' ';
  out += msg;
  const std::size_t width = runeCount(msg);
  if (width < kMessageColumns) out.append(kMessageColumns - width, ' ');
  out += " \n";
  return out;
}

std::string keyValueLine(const Record& r) {
  std::string out;
  // Whole seconds, as the layout has them.
  appendPair(out, "time", rfc3339(std::chrono::floor<std::chrono::seconds>(r.wall)));
  appendPair(out, "level", styleOf(r.level).name);
  if (!r.msg.empty()) appendPair(out, "msg", r.msg);
  appendPair(out, "file", r.caller);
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

Layout layoutFor(int fd) {
  termios attrs;
  return ::tcgetattr(fd, &attrs) == 0 ? Layout::Terminal : Layout::KeyValue;
}

std::string formatLine(Layout layout, const Record& r) {
  return layout == Layout::Terminal ? terminalLine(r) : keyValueLine(r);
}

void write(Level l, const char* file, int line, const char* func, std::string_view msg) {
  const std::string caller = callerField(file, line, func);
  const Record r{l, caller, msg, Clock::now(), std::chrono::system_clock::now()};
  std::lock_guard lk(g_mu);
  if (g_sink != nullptr) {
    g_sink->consume(r);
    return;
  }
  if (!g_layout) g_layout = layoutFor(STDOUT_FILENO);
  // Standard output's queue never waits, so the lock is never held while a reader dawdles.
  standardOutput().pushLog(formatLine(*g_layout, r));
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

}  // namespace tervano::log
