/*
 * Checks the conversion between points in time and the date text of HTTP headers, in both
 * directions. Formatting is tried on three known times, parsing on a table of texts that either
 * give seconds since 1970 or are refused. Both directions share 1626189569, so a text that the
 * formatter yields is also shown to be read back.
 */
#include "web/http/http_date.h"

#include <gtest/gtest.h>

namespace tervano::files {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

TEST(HttpDate, FormatsInUtcCutToSeconds) {
  const auto t = sys_seconds(seconds(1626189569));
  // Rounding would give 15:19:30 here; the 999 ms are dropped instead.
  EXPECT_EQ(formatHttpDate(t + std::chrono::milliseconds(999)), "Tue, 13 Jul 2021 15:19:29 GMT");
  EXPECT_EQ(formatHttpDate(sys_seconds(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(sys_seconds(seconds(951782400))), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HttpDate, ParsesOnlyTheFixedForm) {
  struct Case {
    const char* text;
    // nullopt stands for a text that must be refused.
    std::optional<long long> secs;
  };
  const Case cases[] = {
      {"Tue, 13 Jul 2021 15:19:29 GMT", 1626189569},
      {"Tue, 13 Jul 2021 15:19:28 GMT", 1626189568},
      {"Mon, 13 Jul 2021 15:19:29 GMT", 1626189569},  // the weekday is not checked
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Tuesday, 13-Jul-21 15:19:29 GMT", std::nullopt},  // RFC 850
      {"Tue Jul 13 15:19:29 2021", std::nullopt},         // asctime
      {"Tue, 13 Jul 2021 15:19:29 UTC", std::nullopt},
      {"Tue, 13 Jul 2021 15:19:29 GMT ", std::nullopt},
      {"Tue, 3 Jul 2021 15:19:29 GMT", std::nullopt},
      {"Tue, 13 Jul 2021 5:19:29 GMT", std::nullopt},
      {"Tue, 13 Jly 2021 15:19:29 GMT", std::nullopt},
      {"Tue, 30 Feb 2021 15:19:29 GMT", std::nullopt},
      {"Tue, 13 Jul 2021 24:00:00 GMT", std::nullopt},
      {"Tue, 13 Jul 2021 15:60:29 GMT", std::nullopt},
      {"Xyz, 13 Jul 2021 15:19:29 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseHttpDate(c.text);
    // Once both sides agree on having a value, c.secs can be dereferenced below whenever got is
    // set.
    ASSERT_EQ(got.has_value(), c.secs.has_value());
    if (got) {
      EXPECT_EQ(got->time_since_epoch().count(), *c.secs);
    }
  }
}

}  // namespace
}  // namespace tervano::files
