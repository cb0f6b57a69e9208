// The folder given with --record, made ready before anything is recorded into it.
#pragma once

#include <string>

#include "base/result.h"

namespace tervano::recorder {

// Creates `dir` and its missing parents (as mkdir -p does), then checks that a file can be
// created in it by creating and removing a hidden probe file. Returns the folder's absolute path
// without symbolic links, or a failure whose text names `dir` and the reason:
// cannot record into "DIR": <reason>.
Result<std::string> PrepareFolder(const std::string& dir);

}  // namespace tervano::recorder
