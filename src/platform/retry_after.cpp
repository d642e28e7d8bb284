#include "platform/retry_after.h"

#include <array>
#include <cstdint>

#include "platform/url_text.h"

namespace cdnlog::platform {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Far beyond any wait the caller honours, and far from overflowing it.
constexpr int64_t kLongestSeconds = int64_t{1} << 40;

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                   "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the value that takes fixed pieces off its front; any piece
// that is not there makes it fail, and every later step with it.
class Reader {
 public:
  explicit Reader(std::string_view s) : rest_(s) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && rest_.empty(); }

  void literal(std::string_view text) {
    if (ok_ && rest_.starts_with(text)) {
      rest_.remove_prefix(text.size());
    } else {
      ok_ = false;
    }
  }
  // Exactly `width` digits; with `padded`, a leading blank stands for a zero.
  int digits(size_t width, bool padded = false) {
    int n = 0;
    for (size_t i = 0; i < width; ++i) {
      const char c = ok_ && i < rest_.size() ? rest_[i] : '\0';
      if (padded && i == 0 && c == ' ' && width > 1) continue;
      if (c < '0' || c > '9') {
        ok_ = false;
        return 0;
      }
      n = n * 10 + (c - '0');
    }
    if (ok_) rest_.remove_prefix(width);
    return n;
  }
  // The index of the name in `names` that the value goes on with.
  template <size_t N>
  int oneOf(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; ok_ && i < N; ++i) {
      if (rest_.starts_with(names[i])) {
        rest_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return 0;
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "HH:MM:SS"
void readTime(Reader& r, Fields& f) {
  f.hour = r.digits(2);
  r.literal(":");
  f.minute = r.digits(2);
  r.literal(":");
  f.second = r.digits(2);
}

std::optional<Fields> imfFixdate(std::string_view s) {  // Sun, 06 Nov 1994 08:49:37 GMT
  Reader r(s);
  Fields f;
  r.oneOf(kDays);
  r.literal(", ");
  f.day = r.digits(2);
  r.literal(" ");
  f.month = r.oneOf(kMonths) + 1;
  r.literal(" ");
  f.year = r.digits(4);
  r.literal(" ");
  readTime(r, f);
  r.literal(" GMT");
  if (!r.done()) return std::nullopt;
  return f;
}

std::optional<Fields> rfc850(std::string_view s, int nowYear) {  // Sunday, 06-Nov-94 08:49:37 GMT
  Reader r(s);
  Fields f;
  r.oneOf(kLongDays);
  r.literal(", ");
  f.day = r.digits(2);
  r.literal("-");
  f.month = r.oneOf(kMonths) + 1;
  r.literal("-");
  const int yy = r.digits(2);
  r.literal(" ");
  readTime(r, f);
  r.literal(" GMT");
  if (!r.done()) return std::nullopt;
  // Two digits: the year in this century, unless that is more than 50 years
  // ahead, then the one before.
  f.year = nowYear / 100 * 100 + yy;
  if (f.year > nowYear + 50) f.year -= 100;
  return f;
}

std::optional<Fields> asctime(std::string_view s) {  // Sun Nov  6 08:49:37 1994
  Reader r(s);
  Fields f;
  r.oneOf(kDays);
  r.literal(" ");
  f.month = r.oneOf(kMonths) + 1;
  r.literal(" ");
  f.day = r.digits(2, /*padded=*/true);
  r.literal(" ");
  readTime(r, f);
  r.literal(" ");
  f.year = r.digits(4);
  if (!r.done()) return std::nullopt;
  return f;
}

std::optional<system_clock::time_point> timeOf(const Fields& f) {
  using namespace std::chrono;
  const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)},
                            day{static_cast<unsigned>(f.day)}};
  // A leap second (60) is read as the last second before it.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  return sys_days{date} + hours{f.hour} + minutes{f.minute} + seconds{std::min(f.second, 59)};
}

}  // namespace

std::optional<milliseconds> RetryAfterWait(std::string_view value, system_clock::time_point now) {
  value = TrimBlanks(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t n = 0;
    for (char c : value) {
      n = n * 10 + (c - '0');
      if (n > kLongestSeconds) {
        n = kLongestSeconds;
        break;
      }
    }
    return std::chrono::duration_cast<milliseconds>(seconds{n});
  }
  const int nowYear =
      static_cast<int>(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(now)}.year());
  std::optional<Fields> fields = imfFixdate(value);
  if (!fields) fields = rfc850(value, nowYear);
  if (!fields) fields = asctime(value);
  if (!fields) return std::nullopt;
  const auto when = timeOf(*fields);
  if (!when || *when <= now) return std::nullopt;
  return std::chrono::ceil<milliseconds>(*when - now);
}

}  // namespace cdnlog::platform
