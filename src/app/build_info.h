// Build constants: fixed when the program is built, shown by --version and sent to every browser.
#pragma once

#include <string>
#include <string_view>

namespace tervano::app {

// "v" + major + "." + minor of this program.
extern const std::string_view coreVersion;
// Version of the embedded browser application, same form.
extern const std::string_view webUiVersion;
// UTC time of the build, "YYYY-MM-DDTHH:MM:SSZ" (SOURCE_DATE_EPOCH when the build sets it).
extern const std::string_view buildTime;
// The maker's line of the version text.
extern const std::string_view copyrightLine;

// The three lines of --version: "<name>: <core> (WebUi: <web>)", the copyright line, "Built at <time>".
std::string versionText(std::string_view programName);

}  // namespace tervano::app
