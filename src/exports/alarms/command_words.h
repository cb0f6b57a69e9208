// How the text of --on-alarm becomes the command's argument list. No shell ever sees it: words are
// separated by blanks (space, tab); a word may hold blanks inside single or double quotes, which
// are removed ('my script' or "my script"); inside double quotes \" and \\ stand for " and \, and
// inside single quotes nothing is special. Nothing else is either: no variables, no ~, no globbing,
// no redirection, no pipes. The first word is the program: a path, or a name looked up in PATH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tervano::alarms {

// The words, or what is wrong (an empty command, a quote that is not closed).
Result<std::vector<std::string>> SplitCommand(std::string_view text);

// What is wrong with the command's text, or nullopt: the check of the command line.
std::optional<std::string> CommandProblem(std::string_view text);

}  // namespace tervano::alarms
