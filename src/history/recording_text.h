// Reading back what the recorder writes (exports/recorder/csv_text.h, day_file.h): the file names,
// the header line, the time texts and the rows. Strict: a text the recorder would not have written
// is refused, never guessed at, so that a damaged row gives no point rather than a wrong one.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervano::history {

// Milliseconds since the Unix epoch: every time the history answers with.
using Millis = std::int64_t;

inline constexpr Millis kMinuteMs = 60'000;

// The minute a time falls in (toward the past, also before 1970).
inline Millis minuteOf(Millis t) { return t >= 0 ? t / kMinuteMs : -((-t + kMinuteMs - 1) / kMinuteMs); }

// What a recording's file name tells: "<serial>_<date>.csv" is n = 1, "<serial>_<date>_<n>.csv"
// n >= 2. The serial in decimal without leading zeros, the date a real one as YYYY-MM-DD.
struct FileName {
  std::uint32_t serial = 0;
  std::string date;  // the local day of every row in the file
  int n = 1;
};
std::optional<FileName> parseFileName(std::string_view name);

// 00:00 UTC of a date "YYYY-MM-DD" in Unix milliseconds; nullopt for a text that is no real date.
std::optional<Millis> dateStartUtc(std::string_view date);

// One channel as the header names it: the cell "<name> [<unit>]" with the text mark removed.
struct HeaderChannel {
  std::string name, unit;
  bool operator==(const HeaderChannel&) const = default;
};

// The channels of a header line (without its line end): "time,counter" and one channel cell per
// channel, RFC 4180 quoting undone. nullopt when the line is not such a header.
std::optional<std::vector<HeaderChannel>> parseHeader(std::string_view line);

// "2026-12-16T09:15:02.123+01:00" or "2026-12-16T08:15:02.123Z", exactly as the recorder writes a
// row's time, in Unix milliseconds; nullopt for any other text or an impossible date or time.
std::optional<Millis> parseTime(std::string_view text);

// One value field as the recorder writes it: the shortest decimal text of a float ("21.5",
// "-1e-7"), "NaN", "inf", "-inf", or empty for a value the module did not send. Returns the float
// (NaN for a field that holds no valid value) or nullopt for a field that is no such text. The
// float is exactly the one the recorder wrote.
std::optional<float> parseValue(std::string_view field);

// Why a row was refused.
enum class RowFault { None, Shape, Time, Value };

// A row (without its line end, a trailing CR allowed): its time, its counter 0..15 and exactly
// `values.size()` value fields, parsed into `values` (NaN where no valid value). Shape: the wrong
// number of fields, a line that is too long or a bad counter; Time: no time text as above, or one
// not on `date` (the file's local day, the time text's first ten characters); Value: a field that
// is no value.
RowFault parseRow(std::string_view line, std::string_view date, Millis& time, std::span<float> values);

// Like parseRow, but reads only the value of index `index` (< columns) and checks of the others
// only that they are there: for rows already accepted once.
RowFault parseRowValue(std::string_view line, std::size_t columns, std::size_t index, Millis& time,
                       float& value);

}  // namespace tervano::history
