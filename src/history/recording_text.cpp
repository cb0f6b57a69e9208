#include "history/recording_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "exports/recorder/csv_text.h"

namespace tervano::history {
namespace {

// A row of 255 channels at the longest value texts is under 4 KiB; a longer line is damaged.
constexpr std::size_t kMaxRowBytes = 16 * 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly n decimal digits at pos; -1 when any is not a digit.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// "YYYY-MM-DD" at the start of s as days since 1970; nullopt when it is no real date.
std::optional<std::int64_t> dateDays(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const int y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
  if (y < 0 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return std::nullopt;
  return daysFromCivil(y, m, d);
}

// A decimal number without leading zeros, at most `max`.
std::optional<std::uint64_t> canonicalDecimal(std::string_view s, std::uint64_t max) {
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (!isDigit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Powers of ten that a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A decimal number as the recorder writes one: '-'?, digits, ('.' digits)?, ([eE] [+-]? digits)?.
// Most texts need one exact double operation and one rounding to float; the rest go to the exact
// library conversion.
std::optional<float> parseNumber(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  bool negative = false;
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  std::uint64_t mantissa = 0;
  int significant = 0, exp10 = 0;
  const char* const intStart = p;
  for (; p < end && isDigit(*p); ++p) {
    if (significant < 19) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
      if (mantissa != 0) ++significant;
    } else {
      ++exp10;
      significant = 20;  // digits dropped: not exact
    }
  }
  if (p == intStart) return std::nullopt;  // ".5" is not written
  if (p < end && *p == '.') {
    ++p;
    const char* const fracStart = p;
    for (; p < end && isDigit(*p); ++p) {
      if (significant < 19) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
        if (mantissa != 0) ++significant;
        --exp10;
      } else {
        significant = 20;
      }
    }
    if (p == fracStart) return std::nullopt;  // "1." is not written
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool expNegative = false;
    if (p < end && (*p == '+' || *p == '-')) expNegative = *p++ == '-';
    const char* const expStart = p;
    int e = 0;
    for (; p < end && isDigit(*p); ++p)
      if (e < 10000) e = e * 10 + (*p - '0');
    if (p == expStart) return std::nullopt;
    exp10 += expNegative ? -e : e;
  }
  if (p != end) return std::nullopt;

  if (significant <= 19 && mantissa <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
    double d = static_cast<double>(mantissa);
    d = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
    // d is the exact value rounded once; rounding it again to float is exact too unless d landed
    // on the midpoint between two floats (the 29 bits a float drops are 1 followed by zeros),
    // where the second rounding may go the wrong way. In this range every float is a normal one.
    const auto bits = std::bit_cast<std::uint64_t>(d);
    if ((bits & 0x1FFFFFFF) != 0x10000000) {
      const float f = static_cast<float>(d);
      return negative ? -f : f;
    }
  }
  float f = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), end, f);
  if (ec != std::errc() || ptr != end || !std::isfinite(f)) return std::nullopt;
  return f;
}

// The fields of a row: the next comma-separated field from `pos`, moving `pos` past its comma;
// false at the end of the line.
bool nextField(std::string_view line, std::size_t& pos, std::string_view& field) {
  if (pos > line.size()) return false;
  const auto comma = line.find(',', pos);
  const std::size_t stop = comma == std::string_view::npos ? line.size() : comma;
  field = line.substr(pos, stop - pos);
  pos = stop + 1;
  return true;
}

std::string_view withoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Time and counter at the start of a row; the position after the counter's comma.
RowFault parseStart(std::string_view line, std::string_view date, Millis& time, std::size_t& pos) {
  if (line.size() > kMaxRowBytes) return RowFault::Shape;
  std::string_view field;
  pos = 0;
  if (!nextField(line, pos, field)) return RowFault::Shape;
  const auto t = parseTime(field);
  if (!t) return RowFault::Time;
  if (!date.empty() && field.substr(0, 10) != date) return RowFault::Time;
  if (!nextField(line, pos, field)) return RowFault::Shape;
  if (field.empty() || field.size() > 2 || !isDigit(field[0]) || (field.size() == 2 && !isDigit(field[1])))
    return RowFault::Shape;
  if (field.size() == 2 && (field[0] != '1' || field[1] > '5')) return RowFault::Shape;
  time = *t;
  return RowFault::None;
}

}  // namespace

std::optional<FileName> parseFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".csv";
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const auto underscore = name.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const auto serial = canonicalDecimal(name.substr(0, underscore), 0xFFFFFFFFu);
  if (!serial) return std::nullopt;
  std::string_view rest = name.substr(underscore + 1);
  if (rest.size() < 10 || !dateDays(rest)) return std::nullopt;
  FileName f{static_cast<std::uint32_t>(*serial), std::string(rest.substr(0, 10)), 1};
  rest.remove_prefix(10);
  if (rest.empty()) return f;
  if (rest[0] != '_') return std::nullopt;
  // The recorder numbers files from _2 up to _999.
  const auto n = canonicalDecimal(rest.substr(1), 999);
  if (!n || *n < 2) return std::nullopt;
  f.n = static_cast<int>(*n);
  return f;
}

std::optional<Millis> dateStartUtc(std::string_view date) {
  if (date.size() != 10) return std::nullopt;
  const auto days = dateDays(date);
  if (!days) return std::nullopt;
  return *days * 86'400'000;
}

std::optional<std::vector<HeaderChannel>> parseHeader(std::string_view line) {
  line = withoutCr(line);
  constexpr std::string_view kStart = "time,counter";
  if (line.substr(0, kStart.size()) != kStart) return std::nullopt;
  std::vector<HeaderChannel> channels;
  std::size_t pos = kStart.size();
  while (pos < line.size()) {
    if (line[pos] != ',') return std::nullopt;
    ++pos;
    std::string cell;
    if (pos < line.size() && line[pos] == '"') {
      // Quoted: up to the quote that is not doubled; a comma or the end must follow it.
      for (++pos;; ++pos) {
        if (pos >= line.size()) return std::nullopt;
        if (line[pos] == '"') {
          if (pos + 1 < line.size() && line[pos + 1] == '"') {
            cell += '"';
            ++pos;
            continue;
          }
          ++pos;
          break;
        }
        cell += line[pos];
      }
      if (pos < line.size() && line[pos] != ',') return std::nullopt;
    } else {
      const auto stop = std::min(line.find(',', pos), line.size());
      cell.assign(line.substr(pos, stop - pos));
      if (cell.find('"') != std::string::npos) return std::nullopt;
      pos = stop;
    }
    if (recorder::markedAsText(cell)) cell.erase(0, 1);
    // "<name> [<unit>]": the unit is what the last " [" opens.
    const auto open = cell.rfind(" [");
    if (open == std::string::npos || cell.back() != ']') return std::nullopt;
    channels.push_back({cell.substr(0, open), cell.substr(open + 2, cell.size() - open - 3)});
  }
  return channels;
}

std::optional<Millis> parseTime(std::string_view s) {
  // 2026-12-16T09:15:02.123Z or 2026-12-16T09:15:02.123+01:00
  if (s.size() != 24 && s.size() != 29) return std::nullopt;
  const auto days = dateDays(s);
  if (!days || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != '.') return std::nullopt;
  const int hh = digits(s, 11, 2), mm = digits(s, 14, 2), ss = digits(s, 17, 2), ms = digits(s, 20, 3);
  if (hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 59 || ms < 0) return std::nullopt;
  Millis offsetMinutes = 0;
  if (s.size() == 24) {
    if (s[23] != 'Z') return std::nullopt;
  } else {
    if ((s[23] != '+' && s[23] != '-') || s[26] != ':') return std::nullopt;
    const int oh = digits(s, 24, 2), om = digits(s, 27, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offsetMinutes = (s[23] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  const Millis local = *days * 86'400'000 + ((hh * 60 + mm) * 60 + ss) * Millis{1000} + ms;
  return local - offsetMinutes * kMinuteMs;
}

std::optional<float> parseValue(std::string_view field) {
  if (field.empty() || field == "NaN" || field == "inf" || field == "-inf")
    return std::numeric_limits<float>::quiet_NaN();
  return parseNumber(field);
}

RowFault parseRow(std::string_view line, std::string_view date, Millis& time, std::span<float> values) {
  line = withoutCr(line);
  std::size_t pos = 0;
  Millis t = 0;
  if (const auto fault = parseStart(line, date, t, pos); fault != RowFault::None) return fault;
  std::string_view field;
  for (float& v : values) {
    if (!nextField(line, pos, field)) return RowFault::Shape;
    const auto value = parseValue(field);
    if (!value) return RowFault::Value;
    v = *value;
  }
  if (pos <= line.size()) return RowFault::Shape;  // a field more than the header names
  time = t;
  return RowFault::None;
}

RowFault parseRowValue(std::string_view line, std::size_t columns, std::size_t index, Millis& time,
                       float& value) {
  line = withoutCr(line);
  std::size_t pos = 0;
  Millis t = 0;
  if (const auto fault = parseStart(line, {}, t, pos); fault != RowFault::None) return fault;
  std::string_view field;
  float v = 0;
  for (std::size_t i = 0; i < columns; ++i) {
    if (!nextField(line, pos, field)) return RowFault::Shape;
    if (i == index) {
      const auto parsed = parseValue(field);
      if (!parsed) return RowFault::Value;
      v = *parsed;
    }
  }
  if (pos <= line.size()) return RowFault::Shape;
  time = t;
  value = v;
  return RowFault::None;
}

}  // namespace tervano::history
