// Where a URI-like text keeps its user name and password ("scheme://user:password@host..."). The
// user part is found before anything else is read from the text, so that a password may hold any
// character ("#", "/", "?", "@", even "://") and stays out of every message that shows the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tervano {

// A character of a URI scheme: a letter first, then letters, digits, "+", "-" or ".".
bool IsSchemeChar(char c, bool first);

// The rule: the user part begins after "scheme://" (a scheme is a letter followed by letters,
// digits, "+", "-" or "."), or at the start of a text that does not begin with one, and runs to
// the last "@" of the text. Its password is whatever follows its first ":". An "@" that belongs to
// a path therefore has to be written "%40".
struct UserInfoParts {
  std::string_view head;                     // "scheme://", or empty
  std::optional<std::string_view> userInfo;  // between head and the last "@"; none without an "@"
  std::string_view rest;                     // after that "@", or everything after head
};
UserInfoParts SplitUserInfo(std::string_view text);

// The text with the password of its user part replaced by "***" ("tcp://ann:***@host"); a text
// without a user part, or whose user part has no ":", comes back unchanged. Any text a message
// quotes from the command line goes through it.
std::string MaskPassword(std::string_view text);

}  // namespace tervano
