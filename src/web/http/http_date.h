// HTTP dates in the one fixed form of RFC 7231 ("Tue, 13 Jul 2021 15:19:29 GMT"): the Date and
// Last-Modified headers we write and the If-Modified-Since headers we accept.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tervano::files {

// The time in UTC, cut to whole seconds (toward the past), in the fixed form.
std::string formatHttpDate(std::chrono::system_clock::time_point t);

// Parses only the fixed form: three-letter weekday, comma, two-digit day, three-letter month,
// four-digit year, two-digit hours, minutes and seconds, "GMT". The weekday is not checked against
// the date. Returns nullopt for any other text (the obsolete RFC 850 and asctime forms included).
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

// formatHttpDate(now), formatted at most once a second per thread: every reply carries a Date.
const std::string& httpDateNow();

}  // namespace tervano::files
