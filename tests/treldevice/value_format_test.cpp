#include "trelbus/treldevice/value_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tervano::treldevice {
namespace {

struct Case {
  const char* fmt;
  float v;
  const char* text;
};

TEST(FormatValue, Table) {
  const Case cases[] = {
      // fixed point: the exact float rounded, an exact tie to even
      {"%0.2f", 21.456f, "21.46"},
      {"%0.2f", -0.004f, "-0.00"},
      {"%0.0f", 2.5f, "2"},
      {"%0.0f", 3.5f, "4"},
      {"%0.2f", 0.125f, "0.12"},
      {"%0.2f", 0.375f, "0.38"},
      {"%0.7f", 0.1f, "0.1000000"},  // the float 0.1 is 0.100000001490116...
      {"%0.1f", 16777217.0f, "16777216.0"},
      // exponent
      {"%0.3e", 1234.56f, "1.235e+03"},
      {"%0.0e", 100.0f, "1e+02"},
      {"%0.1e", 0.25f, "2.5e-01"},
      {"%0.2e", 1e-10f, "1.00e-10"},
      {"%0.2e", 1e38f, "1.00e+38"},
      {"%0.2e", 0.0f, "0.00e+00"},
      // general: shortest digits, exponent below 1e-4 and from 1e6 on
      {"%g", 0.1f, "0.1"},
      {"%g", 100000.0f, "100000"},
      {"%g", 123456.0f, "123456"},
      {"%g", 999999.0f, "999999"},
      {"%g", 1000000.0f, "1e+06"},
      {"%g", 1234567.0f, "1.234567e+06"},
      {"%g", 16777216.0f, "1.6777216e+07"},
      {"%g", 0.00001f, "1e-05"},
      {"%g", 0.0001f, "0.0001"},
      {"%g", 0.00012345f, "0.00012345"},
      {"%g", 21.5f, "21.5"},
      {"%g", -21.5f, "-21.5"},
      {"%g", 0.0f, "0"},
      {"%g", 1e21f, "1e+21"},
      {"%g", std::numeric_limits<float>::denorm_min(), "1e-45"},
      {"%g", 3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.fmt, c.v), c.text) << c.fmt << " " << double(c.v);
}

TEST(FormatValue, SpecialValuesInEveryForm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const char* fmt : {"%0.2f", "%0.3e", "%g", "bogus"}) {
    EXPECT_EQ(FormatValue(fmt, nan), "NaN") << fmt;
    EXPECT_EQ(FormatValue(fmt, -nan), "NaN") << fmt;
    EXPECT_EQ(FormatValue(fmt, inf), "+Inf") << fmt;
    EXPECT_EQ(FormatValue(fmt, -inf), "-Inf") << fmt;
  }
}

TEST(FormatValue, UnknownFormatsFallBackToShortest) {
  for (const char* fmt : {"", "%", "%d", "%s", "%5.2f", "%0.f", "%0.e", "%0.123f", "%0.2x", "%0.-1f",
                          "%0.2fx", "%.2f", "%n%n%n"}) {
    EXPECT_EQ(FormatValue(fmt, 1234567.0f), "1.234567e+06") << fmt;
  }
}

}  // namespace
}  // namespace tervano::treldevice
