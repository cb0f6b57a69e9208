#include "web/files/cache_policy.h"

#include "base/ascii.h"

namespace tervano::files {
namespace {

constexpr std::string_view kHashedDir = "static/";
// The length of the web build's [hash] in file names.
constexpr std::size_t kHashLength = 8;

bool isHashChar(char c) { return ascii::isAlnum(c) || c == '-' || c == '_'; }

}  // namespace

bool isContentHashed(std::string_view path) {
  if (path.substr(0, kHashedDir.size()) != kHashedDir) return false;
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.ends_with(".map") || name.ends_with(".LICENSE.txt")) return false;
  const auto first = name.find('.');
  if (first == std::string_view::npos || first == 0) return false;
  const auto second = name.find('.', first + 1);
  // The hash is never the last part: the extension follows it.
  if (second == std::string_view::npos) return false;
  const std::string_view hash = name.substr(first + 1, second - first - 1);
  if (hash.size() != kHashLength) return false;
  for (const char c : hash)
    if (!isHashChar(c)) return false;
  return true;
}

std::string_view cacheControl(std::string_view path) {
  return isContentHashed(path) ? "max-age=31536000, immutable" : "no-cache";
}

}  // namespace tervano::files
