// The text of a recording: fields, values, header and rows as RFC 4180 and the readers want them.
#include "exports/recorder/csv_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tervano::recorder {
namespace {

TEST(CsvField, QuotedOnlyWhereNeededAndAlwaysUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Temperature [°C]", "Temperature [°C]"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      // Control characters would act on a terminal or split the header line: U+FFFD, as bad bytes.
      {"two\nlines", "two\xEF\xBF\xBDlines"},
      {"cr\rhere, tab\t", "\"cr\xEF\xBF\xBDhere, tab\xEF\xBF\xBD\""},
      {"\x1b[31mred\x07", "\xEF\xBF\xBD[31mred\xEF\xBF\xBD"},
      {"del\x7f c1\xc2\x9b", "del\xEF\xBF\xBD c1\xEF\xBF\xBD"},
      {"\xc2\xa0nbsp \xc3\xa9", "\xc2\xa0nbsp \xc3\xa9"},  // printable: kept
      {"lead and trail ", "lead and trail "},              // blanks belong to the field
      {"bad \xff\xfe end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"cut \xc3", "cut \xEF\xBF\xBD"},
      {std::string("nul\0in", 6), "nul\xEF\xBF\xBDin"},
      {"\xc3,", "\"\xEF\xBF\xBD,\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csvField(c.in), c.out) << c.in;
}

TEST(HeaderCell, AFormulaStartIsMarkedAsTextAndReadersGetTheNameBack) {
  const struct {
    Column column;
    std::string cell;
    bool marked;
  } cases[] = {
      {{"Temperature", "°C"}, "Temperature [°C]", false},
      {{"=HYPERLINK(\"http://x\",\"y\")", "V"}, "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\") [V]\"", true},
      {{"+5 V rail", "V"}, "'+5 V rail [V]", true},
      {{"-5 V rail", "V"}, "'-5 V rail [V]", true},
      {{"@cmd", ""}, "'@cmd []", true},
      {{"'=x", ""}, "''=x []", true},  // dropping one mark gives the name back
      {{"'quoted", ""}, "'quoted []", false},
      {{"a=b", "+"}, "a=b [+]", false},
      {{"", "=V"}, " [=V]", false},
      {{"\t=x", ""}, "\xEF\xBF\xBD=x []", false},  // the tab is no longer the cell's start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column.name);
    EXPECT_EQ(headerCell(c.column), c.cell);
    std::string unquoted = c.cell;
    if (unquoted.front() == '"') {
      unquoted = unquoted.substr(1, unquoted.size() - 2);
      for (auto i = unquoted.find("\"\""); i != std::string::npos; i = unquoted.find("\"\"", i + 1))
        unquoted.erase(i, 1);
    }
    EXPECT_EQ(markedAsText(unquoted), c.marked);
    if (c.marked) unquoted.erase(0, 1);
    EXPECT_EQ(unquoted, cleanText(c.column.name + " [" + c.column.unit + "]"));
  }
}

TEST(ValueText, ShortestTextThatReadsBackAsTheSameFloat) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const struct {
    float v;
    std::string text;
  } cases[] = {
      {21.5f, "21.5"},
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {100000.0f, "100000"},
      {16777217.0f, "16777216"},  // the float nearest to it
      {-0.004f, "-0.004"},
      {0.0f, "0"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valueText(c.v), c.text) << c.text;
    if (c.v == c.v) {
      EXPECT_EQ(std::strtof(valueText(c.v).c_str(), nullptr), c.v) << c.text;
    }
  }
}

TEST(CsvLines, HeaderAndRowsEndWithCrLfAndKeepTheirWidth) {
  const std::vector<Column> columns = {{"Temperature", "°C"}, {"Flow, in", "l/min"}, {"Count", ""}};
  EXPECT_EQ(headerLine(columns), "time,counter,Temperature [°C],\"Flow, in [l/min]\",Count []\r\n");
  EXPECT_EQ(headerLine({}), "time,counter\r\n");

  const float three[] = {21.5f, std::numeric_limits<float>::quiet_NaN(), -1.25f};
  EXPECT_EQ(rowLine("T", 15, three, 3), "T,15,21.5,NaN,-1.25\r\n");
  // A short reading leaves its columns empty; a long one keeps to the header's columns.
  EXPECT_EQ(rowLine("T", 0, std::span(three, 1), 3), "T,0,21.5,,\r\n");
  EXPECT_EQ(rowLine("T", 7, three, 2), "T,7,21.5,NaN\r\n");
}

}  // namespace
}  // namespace tervano::recorder
