// The command-line parser over argument lists made from the input (arguments separated by NUL
// bytes). parseOptions reports refusals as values instead of ending the process, so it is fuzzed
// directly; parseCommandLine only adds the printing and the exit around it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "check.h"

using namespace tervano::app;

namespace {

bool sameSettings(const Settings& a, const Settings& b) {
  return a.verbosity == b.verbosity && a.version == b.version && a.mqtt == b.mqtt && a.broker == b.broker &&
         a.siteplex == b.siteplex && a.dev == b.dev && a.noBrowser == b.noBrowser && a.simulate == b.simulate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (size_t start = 0; start <= in.size() && args.size() < 64;) {
    const size_t end = std::min(in.find('\0', start), in.size());
    args.push_back(in.substr(start, end - start));
    start = end + 1;
  }

  const std::string name = programNameFrom(std::string(args[0]).c_str());
  FUZZ_CHECK(name.find('/') == std::string::npos, "program name %s keeps a slash", name.c_str());

  Settings s;
  const auto failure = parseOptions(args, s);
  if (failure) {
    FUZZ_CHECK(!failure->message.empty(), "refusal without a message");
    FUZZ_CHECK(!failure->helpRequested || failure->message == "help requested", "help request reads %s",
               failure->message.c_str());
  }

  // Only arguments that start with a dash are options, and a lone "--" ends them: what comes
  // after it, and every other argument, changes nothing.
  std::vector<std::string_view> options;
  for (const auto a : args) {
    if (a == "--") break;
    if (a.size() >= 2 && a[0] == '-') options.push_back(a);
  }
  if (options.empty()) {
    FUZZ_CHECK(!failure && sameSettings(s, Settings{}), "arguments without options changed the settings");
  }
  if (!failure) {
    // Parsing is deterministic and starts from the settings it is given.
    Settings again;
    FUZZ_CHECK(!parseOptions(args, again) && sameSettings(s, again), "second parse differs");
  }
  return 0;
}
