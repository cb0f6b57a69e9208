#include "app/build_info.h"

#include "app/build_info_values.h"
#include "base/strfmt.h"

namespace tervano::app {

const std::string_view coreVersion = TERVANO_CORE_VERSION;
const std::string_view webUiVersion = TERVANO_WEBUI_VERSION;
const std::string_view buildTime = TERVANO_BUILD_TIME;
const std::string_view copyrightLine = "Copyright (c) 2021 KVO. All rights reserved.";

std::string versionText(std::string_view programName) {
  std::string out = strprintf("%.*s: %.*s (WebUi: %.*s)\n", static_cast<int>(programName.size()),
                              programName.data(), static_cast<int>(coreVersion.size()), coreVersion.data(),
                              static_cast<int>(webUiVersion.size()), webUiVersion.data());
  out += copyrightLine;
  out += '\n';
  out += "Built at ";
  out += buildTime;
  out += '\n';
  return out;
}

}  // namespace tervano::app
