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

// Device texts may be any bytes. Invalid UTF-8 and control characters (NUL stops many CSV
// readers, an escape sequence or BEL acts on the terminal that shows the file, a line break splits
// the header for line-based tools) become U+FFFD, so the file stays one-line-per-row UTF-8 text.
std::string cleanText(std::string_view text);

// One field as RFC 4180 wants it: cleanText(), then in double quotes with inner quotes doubled when
// it holds a comma or a quote; otherwise unchanged.
std::string csvField(std::string_view text);

// A spreadsheet takes a cell that starts with one of these as a formula (LibreOffice turns
// "=HYPERLINK(...)" into a link); a header cell that starts with one gets kTextMark in front, which
// spreadsheets read as "this cell is text". Readers of the file drop the mark again.
inline constexpr std::string_view kFormulaStarts = "=+-@";
inline constexpr char kTextMark = '\'';

// Whether a header cell (as read, unquoted) carries the mark: one or more kTextMark, then a
// formula start. A reader drops the first character of such a cell.
bool markedAsText(std::string_view cell);

// The header cell of a channel, "<name> [<unit>]", cleaned and marked as text where needed, as
// csvField() writes it.
std::string headerCell(const Column& column);

// The shortest digits that read back as the same single-precision value, in plain notation from
// 1e-6 up to 1e21 and in exponent notation outside ("21.5", "0.1", "100000", "1e-7",
// "3.4028235e+38"); "NaN", "inf" and "-inf" for the values that are no number (pandas reads them
// as numbers, LibreOffice as text).
std::string valueText(float v);

// The header line, with its line end: "time,counter", then headerCell() of every column.
std::string headerLine(std::span<const Column> columns);

// One row with its line end: the time text, the counter, then exactly `columns` value fields.
// Missing values give empty fields; values beyond `columns` have no column and are left out.
std::string rowLine(std::string_view time, std::uint8_t counter, std::span<const float> values,
                    std::size_t columns);

}  // namespace tervano::recorder
