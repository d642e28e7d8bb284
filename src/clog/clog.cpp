#include "clog/clog.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace cdnlog::clog {

Logger logToConsole(STDOUT_FILENO);

Logger::Logger(int fd) : fd_(fd) {
  // localtime_r need not read the time zone itself; do it once here.
  tzset();
}

void Logger::Output(std::string_view tag, std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);

  std::lock_guard<std::mutex> guard(mu_);
  char stamp[64];
  const int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                              local.tm_hour, local.tm_min, local.tm_sec);
  buf_.assign(stamp, n > 0 ? static_cast<size_t>(n) : 0);
  buf_ += tag;
  buf_ += " [";
  buf_ += text;
  buf_ += "]\n";

  // One write for the line; go on after a short write so the line stays
  // whole, and give up silently on an error.
  const char* p = buf_.data();
  size_t left = buf_.size();
  while (left > 0) {
    const ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace cdnlog::clog
