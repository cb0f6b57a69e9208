/*
 * Checks the pieces that the metrics text is built from: quoted label values, sample values and
 * the header of a family. Each function appends to a string the caller owns.
 */
#include "exports/metrics/exposition_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tervano::metrics {
namespace {

TEST(ExpositionText, LabelValuesAreEscapedAndAlwaysValidUtf8) {
  // U+FFFD as UTF-8. It replaces each invalid byte and also control characters such as NUL and
  // tab, while a line break is kept as a backslash and n.
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Temperature", "\"Temperature\""},
      {"", "\"\""},
      {"°C", "\"°C\""},
      {"a\"b\\c\nd", "\"a\\\"b\\\\c\\nd\""},
      {"bad \xff\xfe end", "\"bad " + replacement + replacement + " end\""},
      {"cut \xc3", "\"cut " + replacement + "\""},
      {std::string("nul\0tab\tdel\x7f", 12),
       "\"nul" + replacement + "tab" + replacement + "del" + replacement + "\""},
      {"<script>alert(1)</script>", "\"<script>alert(1)</script>\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendLabelValue(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Small exponents have two digits here, 1e-07, unlike the 1e-7 of the JSON writer. NaN and
// infinities are valid samples and have fixed words.
TEST(ExpositionText, SampleValuesAreTheShortestDigitsAndTheFormatsWordsForTheRest) {
  const auto text = [](auto v) {
    std::string out;
    AppendSampleValue(out, v);
    return out;
  };
  EXPECT_EQ(text(21.46f), "21.46");
  EXPECT_EQ(text(-0.5f), "-0.5");
  EXPECT_EQ(text(1e-7f), "1e-07");
  EXPECT_EQ(text(0.452), "0.452");
  EXPECT_EQ(text(1765880102.123), "1765880102.123");
  EXPECT_EQ(text(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(text(std::numeric_limits<float>::infinity()), "+Inf");
  EXPECT_EQ(text(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(ExpositionText, HelpTextsAreEscaped) {
  std::string out;
  AppendFamilyHeader(out, "tervano_x", "gauge", "a \\ b\nc");
  EXPECT_EQ(out, "# HELP tervano_x a \\\\ b\\nc\n# TYPE tervano_x gauge\n");
}

}  // namespace
}  // namespace tervano::metrics
