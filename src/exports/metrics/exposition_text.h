// The pieces of the Prometheus text exposition format (version 0.0.4): the HELP and TYPE lines of
// a family, label values, sample values. Whatever the bytes given, the text written is valid UTF-8
// and parses.
#pragma once

#include <string>
#include <string_view>

namespace tervano::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// "# HELP <name> <help>\n# TYPE <name> <type>\n"; `help` is escaped as the format asks.
void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help);

// `value` between double quotes: backslash, double quote and line feed escaped; bytes that are not
// UTF-8 and control characters written as U+FFFD, since scrapers refuse the first and show the
// others as nothing useful.
void AppendLabelValue(std::string& out, std::string_view value);

// The shortest decimal text that reads back as `value`; "NaN", "+Inf", "-Inf".
void AppendSampleValue(std::string& out, double value);
// The same for a single-precision value: the digits of the float itself ("21.46", not the
// seventeen digits of its double), which is what the module sent and standard output shows.
void AppendSampleValue(std::string& out, float value);

}  // namespace tervano::metrics
