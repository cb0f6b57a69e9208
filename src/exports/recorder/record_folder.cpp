/*
 * Makes a folder usable for recording in three steps that depend on their order: create the path,
 * try a file in it, resolve it. The helpers hand back a reason as text, empty for success, and the
 * first reason ends the run as a Failure.
 */
#include "exports/recorder/record_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/strfmt.h"

namespace tervano::recorder {
namespace {

// Empty on success, the reason otherwise.
std::string makeFolders(const std::string& dir) {
  // Each prefix ending before a '/', then the whole path; "a//b" and a trailing '/' are harmless.
  for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    // "/srv/rec" gives "/srv", then, with end at npos, the whole path; searching from index 1
    // keeps a leading '/' from yielding an empty prefix.
    const std::string part = dir.substr(0, end);
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return strprintf("%s is not a folder", part.c_str());
    } else if (errno != ENOENT) {
      return strprintf("%s: %s", part.c_str(), std::strerror(errno));
    } else if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      // EEXIST doesn't end here: another program may have created the folder since the stat().
      return strprintf("cannot create %s: %s", part.c_str(), std::strerror(errno));
    }
    if (end == std::string::npos) return {};
  }
}

std::string probeWritable(const std::string& dir) {
  std::string probe = dir + "/.tervano-probe-XXXXXX";
  // Replaces the X's in place, so probe then holds the name to unlink.
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return strprintf("cannot create files in it: %s", std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace

Result<std::string> PrepareFolder(const std::string& dir) {
  const auto refuse = [&](const std::string& why) {
    return Failure{strprintf("cannot record into %s: %s", quote(dir).c_str(), why.c_str())};
  };
  if (dir.empty()) return refuse("no folder given");
  if (auto why = makeFolders(dir); !why.empty()) return refuse(why);
  if (auto why = probeWritable(dir); !why.empty()) return refuse(why);
  // realpath() needs an existing path, hence last; it allocates the result with malloc.
  const std::unique_ptr<char, decltype(&::free)> real(::realpath(dir.c_str(), nullptr), &::free);
  if (!real) return refuse(std::strerror(errno));
  return std::string(real.get());
}

}  // namespace tervano::recorder
