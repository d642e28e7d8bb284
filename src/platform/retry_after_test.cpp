#include "platform/retry_after.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cdnlog::platform {
namespace {

using namespace std::chrono;

TEST(RetryAfterWait, Table) {
  // Friday 2015-01-02 03:04:05.250 UTC
  const auto now = sys_days{year{2015} / 1 / 2} + 3h + 4min + 5s + 250ms;
  struct Case {
    std::string value;
    std::optional<milliseconds> wait;
  };
  const std::vector<Case> cases = {
      {"0", 0ms},
      {"5", 5s},
      {" 120\t", 120s},
      {"99999999999", 99999999999s},
      {"999999999999999999999999999", seconds{int64_t{1} << 40}},  // the longest wait held
      // An hour ahead, in each of the three date forms.
      {"Fri, 02 Jan 2015 04:04:05 GMT", 3599750ms},
      {"Friday, 02-Jan-15 04:04:05 GMT", 3599750ms},
      {"Fri Jan  2 04:04:05 2015", 3599750ms},
      {"Sat Jan 10 03:04:05 2015", 8 * 24h - 250ms},
      {"Fri, 02 Jan 2015 03:04:06 GMT", 750ms},
      {"Wed, 31 Dec 2014 23:59:60 GMT", std::nullopt},  // a leap second, in the past
      // Two-digit years more than 50 years ahead are of the century before.
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Thursday, 01-Jan-65 00:00:00 GMT", sys_days{year{2065} / 1 / 1} - now},
      // In the past, or now: the schedule stays as it is.
      {"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Fri, 02 Jan 2015 03:04:05 GMT", std::nullopt},
      // Neither form.
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"5.0", std::nullopt},
      {"5s", std::nullopt},
      {"0x10", std::nullopt},
      {"soon", std::nullopt},
      {"Fri, 02 Jan 2015 04:04:05 UTC", std::nullopt},
      {"Fri, 2 Jan 2015 04:04:05 GMT", std::nullopt},
      {"fri, 02 jan 2015 04:04:05 gmt", std::nullopt},
      {"Fri, 30 Feb 2015 04:04:05 GMT", std::nullopt},
      {"Fri, 02 Jan 2015 24:04:05 GMT", std::nullopt},
      {"Fri, 02 Jan 2015 04:04:05 GMT trailing", std::nullopt},
      {"Fri Jan 2 04:04:05 2015", std::nullopt},
      {"Friday, 02-Jan-2015 04:04:05 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto wait = RetryAfterWait(c.value, now);
    EXPECT_EQ(wait.has_value(), c.wait.has_value()) << "'" << c.value << "'";
    if (wait && c.wait) {
      EXPECT_EQ(wait->count(), c.wait->count()) << "'" << c.value << "'";
    }
  }
}

}  // namespace
}  // namespace cdnlog::platform
