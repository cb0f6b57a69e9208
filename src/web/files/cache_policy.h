// How long a browser may keep each embedded file. index.html names the scripts and styles of its
// own build; a browser that kept an old one after the program changed would ask for files that no
// longer exist and show a blank page. Those scripts and styles carry a digest of their content in
// their names, so a kept copy can never be wrong.
#pragma once

#include <string_view>

namespace tervano::files {

// True for a table path whose file name carries a digest of the file's own content: under "static/",
// with the web build's 8-character hash (letters, digits, "-", "_") as the second dot-separated part
// of the name ("static/js/main.AHN04NZu.js", "static/css/main.1a2b3c4d.chunk.css"). Source maps and
// licence notices carry the hash of the file they belong to, not of themselves, so they do not count.
bool isContentHashed(std::string_view path);

// The Cache-Control value for a table path: "max-age=31536000, immutable" (a year, and no
// revalidation on reload) for a content-hashed file; "no-cache" (keep it, but ask before each use)
// for every other, index.html first of all. Asking costs one 304.
std::string_view cacheControl(std::string_view path);

}  // namespace tervano::files
