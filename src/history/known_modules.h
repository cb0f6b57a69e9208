// What the recordings do not tell about a module: its device name and the display format of each
// channel. The history learns them when a module appears and keeps them in a small file beside the
// recordings, DIR/.tervano-modules.json, so that a module recorded earlier is named on the page
// while it is not connected. The file can be deleted at any time: it is written again as the
// modules appear, and until then the page shows the serial numbers. Pure functions apart from the
// file I/O; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tervano::history {

inline constexpr std::string_view kKnownModulesFile = ".tervano-modules.json";

// Texts as recording headers hold them (recorder::cleanText): valid UTF-8 without controls.
struct KnownChannel {
  std::string name, unit, format;
  bool operator==(const KnownChannel&) const = default;
};

struct KnownModule {
  std::string name;
  std::vector<KnownChannel> channels;  // channel 1 first
  bool operator==(const KnownModule&) const = default;
};

using KnownModules = std::map<std::uint32_t, KnownModule>;

// {"modules":[{"serial":4711,"name":"SIM Thermo-Hygro","channels":[{"nb":1,"name":"Temperature",
// "unit":"°C","fmt":"%0.2f"}]}]}, sorted by serial.
std::string KnownModulesJSON(const KnownModules& modules);

// The modules of such a text; entries that do not have that form are left out. A failure for a
// text that is not JSON of that shape at all.
Result<KnownModules> ParseKnownModules(std::string_view text);

// Reads DIR/.tervano-modules.json; an empty set when there is none.
Result<KnownModules> LoadKnownModules(const std::string& dir);

// Writes the file whole under a temporary name and renames it over the old one, so that a reader
// or a crash never sees half of it. The failure names the file.
Error SaveKnownModules(const std::string& dir, const KnownModules& modules);

}  // namespace tervano::history
