#include "clog/clog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "clog/status_line.h"

namespace cdnlog::clog {

void WriteQuietly(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(w));
  }
}

Logger logToConsole(STDOUT_FILENO);

namespace {

// The length of the control character at text[i], or 0 when there is none:
// one byte below 0x20 or DEL, two for a C1 control in UTF-8 (C2 80 to C2 9F).
size_t controlAt(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xc2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  return 0;
}

}  // namespace

bool HasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (controlAt(text, i) > 0) return true;
  }
  return false;
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < text.size();) {
    const size_t len = controlAt(text, i);
    if (len == 0) {
      ++i;
      continue;
    }
    out.append(text, plain, i - plain);
    const auto c = static_cast<unsigned char>(text[i + len - 1]);
    switch (len == 1 ? c : 0) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += len == 1 ? "\\x" : "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    i += len;
    plain = i;
  }
  out.append(text, plain, std::string_view::npos);
}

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

  // One write for the line, whole even after a short write.
  WriteQuietly(fd_, buf_);
  if (status != nullptr && tag != "[ERROR]") status->drawLocked();
}

}  // namespace cdnlog::clog
