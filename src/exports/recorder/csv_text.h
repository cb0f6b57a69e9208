// The text of a recording file: RFC 4180 CSV in UTF-8, each line ended by CR LF. A file is one
// header line, "time", "counter" and one "<channel name> [<unit>]" column per channel, then one
// row per reading.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tervano::recorder {

inline constexpr std::string_view kLineEnd = "\r\n";

struct Column {
  std::string name, unit;  // as the module reports them: any bytes
};

// One field as RFC 4180 wants it: in double quotes, with inner quotes doubled, when it holds a
// comma, a quote, CR or LF; otherwise unchanged. Device texts may be any bytes: invalid UTF-8 and
// NUL (which stops many CSV readers) become U+FFFD, so the file stays UTF-8 text.
std::string csvField(std::string_view text);

// The shortest digits that read back as the same single-precision value, in plain notation from
// 1e-6 up to 1e21 and in exponent notation outside ("21.5", "0.1", "100000", "1e-7",
// "3.4028235e+38"); "NaN", "inf" and "-inf" for the values that are no number, which spreadsheets
// and pandas read as numbers.
std::string valueText(float v);

// The header line, with its line end.
std::string headerLine(std::span<const Column> columns);

// One row with its line end: the time text, the counter, then exactly `columns` value fields.
// Missing values give empty fields; values beyond `columns` have no column and are left out.
std::string rowLine(std::string_view time, std::uint8_t counter, std::span<const float> values,
                    std::size_t columns);

}  // namespace tervano::recorder
