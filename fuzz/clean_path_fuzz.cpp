// The path cleaning in front of the web server's routes: every request path goes through it, and a
// path that differs from its clean form is redirected there. The clean form must be rooted, hold
// no empty, "." or ".." element, keep a trailing slash, and be its own clean form, or the browser
// would be sent round a redirect loop.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "web/server/web_router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string clean = tervano::web::cleanPath(in);
  const char* c = clean.c_str();

  FUZZ_CHECK(!clean.empty() && clean.front() == '/', "clean form %s is not rooted", c);
  FUZZ_CHECK(clean.find("//") == std::string::npos, "clean form %s has an empty element", c);
  for (size_t start = 1; start < clean.size();) {
    const size_t end = std::min(clean.find('/', start), clean.size());
    const std::string_view element = std::string_view(clean).substr(start, end - start);
    FUZZ_CHECK(element != "." && element != "..", "clean form %s keeps a dot element", c);
    start = end + 1;
  }
  const bool trailing = !in.empty() && in.back() == '/';
  FUZZ_CHECK(clean == "/" || (clean.back() == '/') == trailing, "clean form %s of a path %s trailing slash",
             c, trailing ? "with" : "without");
  FUZZ_CHECK(clean.size() <= in.size() + 1, "clean form %s longer than the path", c);
  const std::string again = tervano::web::cleanPath(clean);
  FUZZ_CHECK(again == clean, "clean form %s cleans again to %s", c, again.c_str());
  return 0;
}
