#include "clog/clog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "clog/status_line.h"
#include "platform/utf8.h"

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

// What stands at one position of a text, for the escaping below.
enum class Kind {
  kPlain,    // a character shown as it is (ASCII or a valid UTF-8 sequence)
  kControl,  // C0 or DEL (one byte), or a C1 control in UTF-8 (C2 80 to C2 9F)
  kInvalid,  // a byte that begins no valid UTF-8 sequence (one byte)
};

struct Unit {
  Kind kind;
  size_t length;
};

bool continuationIn(std::string_view text, size_t i, unsigned char low, unsigned char high) {
  if (i >= text.size()) return false;
  const auto c = static_cast<unsigned char>(text[i]);
  return c >= low && c <= high;
}

// The character at text[i], read as UTF-8 by the table of well-formed
// sequences (Unicode 15, table 3-7): no overlong form, no surrogate
// (ED A0..BF), nothing above U+10FFFF, no sequence cut short. A byte that
// begins no such sequence is invalid on its own; the bytes after it are read
// afresh, so every byte of a broken sequence comes out escaped.
Unit unitAt(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return {Kind::kControl, 1};
  if (c < 0x80) return {Kind::kPlain, 1};
  const auto lead = platform::Utf8LeadOf(c);
  if (!lead) return {Kind::kInvalid, 1};  // a continuation byte alone, C0, C1, F5..FF
  if (!continuationIn(text, i + 1, lead->low, lead->high)) return {Kind::kInvalid, 1};
  const auto more = static_cast<size_t>(lead->more);
  for (size_t k = 2; k <= more; ++k) {
    if (!continuationIn(text, i + k, 0x80, 0xbf)) return {Kind::kInvalid, 1};
  }
  if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return {Kind::kControl, 2};
  return {Kind::kPlain, more + 1};
}

}  // namespace

bool HasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Unit u = unitAt(text, i);
    if (u.kind == Kind::kControl) return true;
    // A raw C1 byte (0x80 to 0x9F outside a UTF-8 sequence) is a control
    // character on a terminal that reads 8-bit codes.
    if (u.kind == Kind::kInvalid && static_cast<unsigned char>(text[i]) <= 0x9f &&
        static_cast<unsigned char>(text[i]) >= 0x80) {
      return true;
    }
    i += u.length;
  }
  return false;
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < text.size();) {
    const Unit u = unitAt(text, i);
    if (u.kind == Kind::kPlain) {
      i += u.length;
      continue;
    }
    out.append(text, plain, i - plain);
    const auto c = static_cast<unsigned char>(text[i + u.length - 1]);
    switch (u.length == 1 ? c : 0) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += u.length == 1 ? "\\x" : "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    i += u.length;
    plain = i;
  }
  out.append(text, plain, std::string_view::npos);
}

std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

namespace {

// A whole decimal number, nothing before or after it.
bool parseDecimal(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool IsJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  const std::string_view value(journalStream);
  const size_t colon = value.find(':');
  uint64_t device = 0, inode = 0;
  if (colon == std::string_view::npos || !parseDecimal(value.substr(0, colon), device) ||
      !parseDecimal(value.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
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
  // syslog's err (3) and info (6).
  buf_.assign(!priorities_ ? "" : tag == "[ERROR]" ? "<3>" : "<6>");
  char stamp[64];
  const int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                              local.tm_hour, local.tm_min, local.tm_sec);
  buf_.append(stamp, n > 0 ? static_cast<size_t>(n) : 0);
  buf_ += tag;
  buf_ += " [";
  buf_ += text;
  buf_ += "]\n";

  // A status line on the terminal is cleared first, so that the log line
  // stands whole, and drawn again under it after an [INFO] line. After an
  // [ERROR] line the next progress update draws it, so that a run that ends
  // at a fatal error does not draw it again before FatalExit erases it.
  StatusLine* const status = status_.load(std::memory_order_acquire);
  if (status != nullptr) status->clearLocked();

  // One write for the line, whole even after a short write.
  WriteQuietly(fd_, buf_);
  if (status != nullptr && tag != "[ERROR]") status->drawLocked();
}

}  // namespace cdnlog::clog
