// The web files built into the executable: one record per file of the browser application's build,
// generated at build time by tervano_filegen. Read-only from program start until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

namespace tervano::files {

struct staticFilesFile {
  std::string_view data;  // a gzip stream of the file, or the file itself when size is 0
  std::string_view mime;  // the Content-Type value; may be empty
  // The modification time; nullopt when no time is known.
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> mtime;
  std::int64_t size = 0;  // uncompressed length; 0 marks data as stored uncompressed
  std::string_view hash;  // SHA-256 of the uncompressed file, 64 lowercase hex digits; may be empty
};

// Path relative to the web build's root, "/" separators, no leading "/": "index.html",
// "static/js/main.js". Filled during static initialisation; every view points into static storage.
extern const std::map<std::string_view, staticFilesFile, std::less<>> staticFiles;

}  // namespace tervano::files
