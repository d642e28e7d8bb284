// The status line: on a terminal, one line on standard error that shows how
// the run gets on (the day and which of how many, the phase, files done of the
// phase's total, bytes so far and the rate), rewritten in place a few times a
// second. The console log clears it before each of its lines and draws it
// again after an [INFO] line (after an [ERROR] line at the next update); at
// the end of the run it is erased, and so it is at a fatal exit (main
// registers Finish with AtFatalExit), also when the log goes to a file and
// never clears it. Like ninja's LinePrinter: "\r", the text cut to the
// terminal's width, "\x1b[K".
//
// Off unless Enable was called, which main does only when standard error is a
// terminal and TERM is set and not "dumb": otherwise not one byte of it is
// written anywhere, and every progress call costs one relaxed atomic load.
//
// Who calls what (the process-wide one is clog::statusLine):
//   main, per day:                 StartDay(date, i + 1, dates.size())
//   the day's flow, main thread:   SetPhase(Phase::kDownloading, files to fetch)
//                                  SetPhase(Phase::kDecompressing, files saved)
//                                  SetPhase(Phase::kMerging, pieces)
//   per file, any thread:          FileDone() when a file leaves the phase,
//                                  whatever its outcome (a failed file is done too)
//   per body chunk, any thread:    AddBytes(n) as bytes are received (downloading)
//                                  or written (decompressing, merging)
//   the transfer loop's wake-ups:  Tick(), so that the rate falls while nothing arrives
//   main, before the summary:      Finish()
//   FatalExit, on the failing path: Finish()
// No thread of its own: the callers redraw it, at most every 200 ms (a
// redraw that finds the console log busy is skipped; the log line redraws).
//
// Thread-safety: the progress calls may come from any number of threads at
// once; drawing happens under the console log's lock. Enable and Finish run on
// the main thread while no other thread logs. Failure: a failed write is
// ignored, as the console log's are.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cdnlog::clog {

class Logger;

enum class Phase { kListing, kDownloading, kDecompressing, kMerging };

// What the line shows at one moment.
struct StatusView {
  std::string day;            // as given on the command line
  size_t dayIndex = 0;        // 1-based
  size_t dayCount = 0;
  Phase phase = Phase::kListing;
  size_t filesDone = 0;
  size_t filesTotal = 0;
  uint64_t bytes = 0;         // in this phase
  double seconds = 0;         // since the phase began
};

// The line's text, at most `width` columns, without control characters:
//   [2/30] 2015-01-01: downloading 12/24 files, 345.6 MiB, 45.2 MiB/s
// The day is escaped as the console log escapes text from outside (control
// characters and invalid UTF-8 as \x9b, \u009b, ...); the rate appears once
// the phase has run for half a second.
std::string FormatStatus(const StatusView& view, size_t width);

// Bytes in a short human form: "512 B", "1.5 KiB", "345.6 MiB", "1.2 GiB".
std::string FormatBytes(uint64_t bytes);

class StatusLine {
 public:
  StatusLine() = default;
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Whether standard error of this kind gets a status line: `fd` is a
  // terminal and `term` (the TERM variable, null when unset) is set and not
  // "dumb".
  static bool WantedOn(int fd, const char* term);

  // Draws on `fd` from now on, under `log`'s lock. With `aroundLogLines`
  // (the log writes to the same terminal), each log line clears the status
  // line and draws it again; log lines that go to a file or a pipe leave it
  // where it is.
  void Enable(Logger& log, int fd, bool aroundLogLines = true);
  // Erases the line; nothing is drawn after it.
  void Finish();
  bool enabled() const { return on_.load(std::memory_order_acquire); }

  // --- the progress face (see the table above) ---
  void StartDay(std::string_view day, size_t index, size_t count);
  void SetPhase(Phase phase, size_t filesTotal);
  void FileDone(size_t n = 1);
  void AddBytes(uint64_t n);
  void Tick();

  // For tests: draws at every update instead of at most every 200 ms.
  void SetRedrawInterval(int64_t nanoseconds) { intervalNs_ = nanoseconds; }

 private:
  friend class Logger;
  // Called with the console log's lock held.
  void clearLocked();
  void drawLocked();

  void drawNow();    // waits for the lock
  void drawIfDue();  // rate-limited, skipped when the lock is busy

  std::atomic<bool> on_{false};
  Logger* log_ = nullptr;
  int fd_ = -1;
  int64_t intervalNs_ = 200'000'000;

  // Under the console log's lock.
  std::string day_;
  size_t dayIndex_ = 0;
  size_t dayCount_ = 0;
  bool drawn_ = false;  // the line stands on the terminal
  std::string buf_;

  std::atomic<int> phase_{0};
  std::atomic<size_t> filesTotal_{0};
  std::atomic<size_t> filesDone_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<int64_t> phaseStartNs_{0};
  std::atomic<int64_t> nextDrawNs_{0};
};

// The process-wide status line, on the console log.
extern StatusLine statusLine;

}  // namespace cdnlog::clog
