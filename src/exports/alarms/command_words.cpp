/*
 * One pass builds the words and stops at the first error; CommandProblem runs the same split and
 * keeps just its message, so both accept the same texts.
 */
#include "exports/alarms/command_words.h"

#include "base/strfmt.h"

namespace tervano::alarms {

Result<std::vector<std::string>> SplitCommand(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is emptied before the next word.
      word.clear();
      inWord = false;
      continue;
    }
    // Set even when the quotes hold nothing: '' still counts as a word, which word.empty() could
    // not tell.
    inWord = true;
    if (c != '\'' && c != '"') {
      word += c;
      continue;
    }
    const std::size_t open = i;
    for (++i; i < text.size() && text[i] != c; ++i) {
      if (c == '"' && text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\'))
        ++i;
      word += text[i];
    }
    if (i == text.size()) return Failure{strprintf("the quote %c at byte %zu is not closed", c, open + 1)};
  }
  if (inWord) words.push_back(std::move(word));
  if (words.empty()) return Failure{"no command"};
  if (words.front().empty()) return Failure{"the program's name is empty"};
  return words;
}

std::optional<std::string> CommandProblem(std::string_view text) {
  auto words = SplitCommand(text);
  if (words) return std::nullopt;
  return words.error().msg;
}

}  // namespace tervano::alarms
