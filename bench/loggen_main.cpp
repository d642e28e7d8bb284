// cdnlog_loggen: writes a synthetic access log for a stretch of one day to
// standard output, for bench/run to gzip into a day of log files.
//
//   cdnlog_loggen --day YYYY-MM-DD --hour H --bytes N [--seed S] [--part I/K]
//   cdnlog_loggen --day YYYY-MM-DD --seconds FIRST:END --bytes N [--seed S] [--part I/K]
//
// --hour covers one hour; --seconds the seconds FIRST to END-1 of the day
// (0 <= FIRST < END <= 86400), so that a day can be cut into any number of
// files. With --part, only the I-th of K equal slices of that stretch is
// written (about N/K bytes, time stamps in that slice), so that a file can be
// gzipped as K members. Exits 2 on a bad command line, 1 when standard output
// fails.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "access_log.h"

namespace {

constexpr char kUsage[] =
    "usage: cdnlog_loggen --day YYYY-MM-DD (--hour H | --seconds FIRST:END) --bytes N [--seed S]"
    " [--part I/K]\n";

bool parseNumber(const std::string& s, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool writeAll(const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> v;
  for (int i = 1; i + 1 < argc; i += 2) v[argv[i]] = argv[i + 1];
  std::uint64_t hour = 0, bytes = 0, seed = 1, part = 0, parts = 1, first = 0, end = 0;
  const std::string partArg = v.count("--part") ? v["--part"] : "0/1";
  const std::size_t slash = partArg.find('/');
  // The stretch of the day: --hour or --seconds, not both.
  const bool byHour = v.count("--hour") != 0, bySeconds = v.count("--seconds") != 0;
  bool stretchOk = false;
  if (bySeconds && !byHour) {
    const std::string s = v["--seconds"];
    const std::size_t colon = s.find(':');
    stretchOk = colon != std::string::npos && parseNumber(s.substr(0, colon), first) &&
                parseNumber(s.substr(colon + 1), end) && first < end && end <= 86400;
  } else if (byHour && !bySeconds && parseNumber(v["--hour"], hour) && hour <= 23) {
    first = 3600 * hour;
    end = first + 3600;
    stretchOk = true;
  }
  if (argc % 2 != 1 || v.count("--day") == 0 || !stretchOk || !parseNumber(v["--bytes"], bytes) ||
      (v.count("--seed") != 0 && !parseNumber(v["--seed"], seed)) ||
      slash == std::string::npos || !parseNumber(partArg.substr(0, slash), part) ||
      !parseNumber(partArg.substr(slash + 1), parts) || parts == 0 || parts > end - first ||
      part >= parts) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Each slice has a seed of its own, so the members of one hour differ.
  cdnlog::bench::AccessLogGenerator gen(v["--day"], seed * 131 + part);
  const std::uint64_t want = bytes / parts;
  const std::uint64_t firstSecond = first + (end - first) * part / parts;
  const std::uint64_t span = first + (end - first) * (part + 1) / parts - firstSecond;
  constexpr std::size_t kChunk = 1 << 20;
  std::string buf;
  buf.reserve(kChunk + 4096);
  std::uint64_t written = 0;
  while (written + buf.size() < want) {
    const std::uint64_t done = written + buf.size();
    const auto second = static_cast<int>(firstSecond + std::min(span - 1, done * span / want));
    gen.AppendLine(buf, second / 3600, second % 3600);
    if (buf.size() >= kChunk) {
      if (!writeAll(buf)) return 1;
      written += buf.size();
      buf.clear();
    }
  }
  return writeAll(buf) ? 0 : 1;
}
