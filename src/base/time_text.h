// Every text form of a point in time that the program writes or reads, in one place:
//  - RFC 3339 in the local zone, for JSON documents and, cut to whole seconds, for the log's "time";
//    with milliseconds for the rows of a recording;
//  - RFC 1123 with a numeric zone in the local zone, for MQTT payloads;
//  - the fixed HTTP date form in UTC, for the Date and Last-Modified headers and If-Modified-Since.
// The local forms follow TZ as the C library reads it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tervano {

using WallTime = std::chrono::system_clock::time_point;

// "2021-09-21T17:24:21.5+02:00": the fraction up to nine digits without trailing zeros (none when
// the fraction is zero), the zone offset in whole minutes, "Z" for UTC. Empty when the C library
// cannot break the time down or its year has no four-digit form.
std::string rfc3339(WallTime t);

// "2026-12-16T09:15:02.123+01:00": as rfc3339(), with exactly three digits of fraction, cut (not
// rounded) so that 23:59:59.9996 stays on its own day. Its first ten characters are the local date.
std::string rfc3339Millis(WallTime t);

// "Tue, 21 Sep 2021 17:24:21 +0200": cut to whole seconds (toward the past).
std::string rfc1123z(WallTime t);

// "Tue, 13 Jul 2021 15:19:29 GMT": in UTC, cut to whole seconds (toward the past).
std::string formatHttpDate(WallTime t);

// Parses only the fixed HTTP form: three-letter weekday, comma, two-digit day, three-letter month,
// four-digit year, two-digit hours, minutes and seconds, "GMT"; names match regardless of ASCII
// case. The weekday is not checked against the date. Returns nullopt for any other text (the
// obsolete RFC 850 and asctime forms included).
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

// formatHttpDate(now), formatted at most once a second per thread: every reply carries a Date.
const std::string& httpDateNow();

}  // namespace tervano
