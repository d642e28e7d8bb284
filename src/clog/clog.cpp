#include "clog/clog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "clog/status_line.h"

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

  // A status line on the terminal is cleared first, so that the log line
  // stands whole, and drawn again under it after an [INFO] line. After an
  // [ERROR] line the next progress update draws it: a run that ends at a
  // fatal error then leaves the terminal clean.
  StatusLine* const status = status_.load(std::memory_order_acquire);
  if (status != nullptr) status->clearLocked();

  // One write for the line; go on after a short write so the line stays
  // whole, and give up silently on an error.
  const char* p = buf_.data();
  size_t left = buf_.size();
  while (left > 0) {
    const ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  if (status != nullptr && tag != "[ERROR]") status->drawLocked();
}

}  // namespace cdnlog::clog
