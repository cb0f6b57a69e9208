// The one process-wide levelled logger. Every line is written whole under the logger's lock, with
// the caller field "file:line:function:". Use the LOG_* macros: they skip the formatting when the
// level is off.
#pragma once

#include <string>
#include <string_view>

#include "base/strfmt.h"

namespace tervano::log {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// Takes the start time for the elapsed-seconds field; call first thing in main.
void init();
void setLevel(Level level);
Level level();
// The level from the verbosity count: 2 or more debug, 1 info, otherwise warning.
Level levelFromVerbosity(long long count);

inline bool enabled(Level l) { return static_cast<int>(l) <= static_cast<int>(level()); }

// Writes one line (layout chosen at the first line: coloured on a terminal, key=value otherwise).
// The line goes through standard output's queue (output_queue.h) within the share kept for log
// lines, and the call never waits for the reader. Any thread.
void write(Level level, const char* file, int line, const char* func, std::string_view msg);
// Writes at fatal level, lets standard output's queue write what it holds (at most a second) and
// ends the process with status 1.
[[noreturn]] void fatal(const char* file, int line, const char* func, std::string_view msg);

}  // namespace tervano::log

#define TERVANO_LOG(lvl, ...)                                                                      \
  do {                                                                                             \
    if (::tervano::log::enabled(lvl))                                                              \
      ::tervano::log::write(lvl, __FILE__, __LINE__, __func__, ::tervano::strprintf(__VA_ARGS__)); \
  } while (0)

#define LOG_PANIC(...) TERVANO_LOG(::tervano::log::Level::Panic, __VA_ARGS__)
#define LOG_ERROR(...) TERVANO_LOG(::tervano::log::Level::Error, __VA_ARGS__)
#define LOG_WARNING(...) TERVANO_LOG(::tervano::log::Level::Warning, __VA_ARGS__)
#define LOG_INFO(...) TERVANO_LOG(::tervano::log::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(...) TERVANO_LOG(::tervano::log::Level::Debug, __VA_ARGS__)
#define LOG_TRACE(...) TERVANO_LOG(::tervano::log::Level::Trace, __VA_ARGS__)
#define LOG_FATAL(...) ::tervano::log::fatal(__FILE__, __LINE__, __func__, ::tervano::strprintf(__VA_ARGS__))
