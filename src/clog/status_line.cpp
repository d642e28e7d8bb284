/*
 * Keeps one line of progress up to date in place on a terminal. Progress calls change atomic
 * counters without a lock, then ask for a redraw, which takes the Logger's mutex, copies the
 * counters into a StatusView, formats it and writes it. Logger::Output calls clearLocked and
 * drawLocked with that mutex already held, so neither may lock it again. Until Enable has supplied
 * the Logger, progress calls return at the enabled() check.
 */
#include "clog/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "clog/clog.h"

namespace cdnlog::clog {

StatusLine statusLine;

namespace {

int64_t nowNs() {
  // A steady clock keeps the rate and the redraw slots right when the system time is changed.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* phaseName(Phase p) {
  switch (p) {
    case Phase::kListing: return "listing";
    case Phase::kDownloading: return "downloading";
    case Phase::kDecompressing: return "decompressing";
    case Phase::kMerging: return "merging";
  }
  return "";
}

// Cuts `s` to `width` columns: a UTF-8 sequence counts one, and is never
// split (ninja cuts by bytes). `s` is valid UTF-8: its one text from outside,
// the day, is escaped.
std::string cutToWidth(const std::string& s, size_t width) {
  size_t columns = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    if (continuation) continue;
    // Stopping at the first byte of the next character keeps the one before it whole: "é€a" at
    // width 2 is cut before 'a', after 5 bytes.
    if (columns == width) return s.substr(0, i);
    ++columns;
  }
  return s;
}

}  // namespace

std::string FormatBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double v = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1048576 bytes enter as 1024 KiB and leave as "1.0 MiB". TiB is the last unit, so larger values
  // just grow in front of it.
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

std::string FormatStatus(const StatusView& v, size_t width) {
  // The day is the one text from outside here: escaped as the log escapes.
  const std::string day = v.day.empty() ? "\"\"" : Escaped(v.day);
  std::string s = "[" + std::to_string(v.dayIndex) + "/" + std::to_string(v.dayCount) + "] " + day +
                  ": " + phaseName(v.phase);
  if (v.phase != Phase::kListing) {
    s += " ";
    if (v.phase != Phase::kMerging) s += std::to_string(v.filesDone) + "/";
    s += std::to_string(v.filesTotal) + (v.filesTotal == 1 ? " file" : " files");
    // A merge that copies nothing (the pieces went straight into the day
    // file) shows no bytes at all.
    const bool bytes = v.bytes > 0 || v.phase != Phase::kMerging;
    if (bytes) s += ", " + FormatBytes(v.bytes);
    // The half-second minimum also keeps the division below away from zero; 3 MiB in 2 seconds
    // gives "1.5 MiB/s".
    if (bytes && v.seconds >= 0.5) {
      s += ", " + FormatBytes(static_cast<uint64_t>(static_cast<double>(v.bytes) / v.seconds)) + "/s";
    }
  }
  return cutToWidth(s, width);
}

bool StatusLine::WantedOn(int fd, const char* term) {
  return ::isatty(fd) == 1 && term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

void StatusLine::Enable(Logger& log, int fd, bool aroundLogLines) {
  log_ = &log;
  fd_ = fd;
  std::lock_guard<std::mutex> guard(log.mu_);
  // Stored after log_ and fd_, so a thread that sees enabled() true also sees both.
  on_.store(true, std::memory_order_release);
  if (aroundLogLines) log.status_.store(this, std::memory_order_release);
}

void StatusLine::Finish() {
  // Makes a second call harmless, and one without Enable, when log_ is still null.
  if (!enabled()) return;
  std::lock_guard<std::mutex> guard(log_->mu_);
  clearLocked();
  on_.store(false, std::memory_order_relaxed);
  log_->status_.store(nullptr, std::memory_order_release);
}

void StatusLine::StartDay(std::string_view day, size_t index, size_t count) {
  if (!enabled()) return;
  {
    // Guards day_ against a draw on another thread. The block must end before SetPhase, whose
    // drawNow locks the same non-recursive mutex.
    std::lock_guard<std::mutex> guard(log_->mu_);
    day_ = day;
    dayIndex_ = index;
    dayCount_ = count;
  }
  SetPhase(Phase::kListing, 0);
}

void StatusLine::SetPhase(Phase phase, size_t filesTotal) {
  if (!enabled()) return;
  filesTotal_.store(filesTotal, std::memory_order_relaxed);
  filesDone_.store(0, std::memory_order_relaxed);
  bytes_.store(0, std::memory_order_relaxed);
  phaseStartNs_.store(nowNs(), std::memory_order_relaxed);
  phase_.store(static_cast<int>(phase), std::memory_order_relaxed);
  drawNow();
}

void StatusLine::FileDone(size_t n) {
  if (!enabled()) return;
  filesDone_.fetch_add(n, std::memory_order_relaxed);
  drawIfDue();
}

void StatusLine::AddBytes(uint64_t n) {
  if (!enabled()) return;
  bytes_.fetch_add(n, std::memory_order_relaxed);
  drawIfDue();
}

void StatusLine::Tick() {
  if (!enabled()) return;
  drawIfDue();
}

void StatusLine::drawNow() {
  std::lock_guard<std::mutex> guard(log_->mu_);
  drawLocked();
}

void StatusLine::drawIfDue() {
  const int64_t now = nowNs();
  int64_t next = nextDrawNs_.load(std::memory_order_relaxed);
  // One caller wins each slot; the others go on with their work at once.
  if (now < next || !nextDrawNs_.compare_exchange_strong(next, now + intervalNs_,
                                                         std::memory_order_relaxed)) {
    return;
  }
  // A skipped draw loses no progress: the counters are already updated, and a later draw reads the
  // totals.
  std::unique_lock<std::mutex> lock(log_->mu_, std::try_to_lock);
  if (lock.owns_lock()) drawLocked();
}

void StatusLine::clearLocked() {
  if (!drawn_) return;
  WriteQuietly(fd_, "\r\x1b[K");
  drawn_ = false;
}

void StatusLine::drawLocked() {
  // Checked again under the lock, because Finish may have run since the caller's own check.
  if (!enabled()) return;
  StatusView v;
  v.day = day_;
  v.dayIndex = dayIndex_;
  v.dayCount = dayCount_;
  v.phase = static_cast<Phase>(phase_.load(std::memory_order_relaxed));
  v.filesTotal = filesTotal_.load(std::memory_order_relaxed);
  v.filesDone = filesDone_.load(std::memory_order_relaxed);
  v.bytes = bytes_.load(std::memory_order_relaxed);
  const int64_t now = nowNs();
  v.seconds = static_cast<double>(now - phaseStartNs_.load(std::memory_order_relaxed)) / 1e9;
  // Draws made for a phase change or a log line also push back the next rate-limited one.
  nextDrawNs_.store(now + intervalNs_, std::memory_order_relaxed);

  // The terminal's width now (it may have been resized); one column is left
  // free so that no terminal wraps the line.
  winsize ws{};
  size_t width = 80;
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
  buf_ = "\r";
  buf_ += FormatStatus(v, width - 1);
  // Erasing after the text removes what a longer previous line left behind, without blanking the
  // line first.
  buf_ += "\x1b[K";
  WriteQuietly(fd_, buf_);
  drawn_ = true;
}

}  // namespace cdnlog::clog
