// The console log: every progress and failure line of a run goes through
// Info or Error to standard output, in one fixed shape:
//
//   2015/03/04 05:06:07 [INFO] [value value ...]
//
// Local date and time, the tag, and all values of the call in one pair of
// square brackets, separated by single spaces. Texts and errors are written
// as they are, except that control characters and bytes that are not valid
// UTF-8 are escaped (a line feed as \n, ESC as \x1b, a raw CSI byte as
// \x9b, ...; see AppendEscaped): names, URLs and messages from outside can
// never end a line early or steer a terminal. Numbers are written in decimal.
//
// Under systemd, when standard output is the journal, each line begins with
// its syslog priority, "<3>" for [ERROR] and "<6>" for [INFO]: the journal
// takes the prefix off, stores the line as above, and files it under that
// priority (journalctl -p err). Anywhere else the lines carry no prefix.
//
// Thread-safety: Info and Error may be called from any number of threads at
// once. Each call writes its whole line with one write under the logger's own
// lock, so lines never interleave; nothing is buffered past the call.
// Failure: a failed write is ignored; a call never fails.
#pragma once

#include <atomic>
#include <charconv>
#include <concepts>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "error.h"

namespace cdnlog::clog {

class StatusLine;

// Writes every byte of `bytes` to `fd`, going on after short writes and
// interruptions, and gives up silently on an error: for output whose loss
// no caller can act on (log lines, the status line, usage text).
void WriteQuietly(int fd, std::string_view bytes);

// A line logger over a file descriptor that it does not own. The tool has one,
// logToConsole, on standard output; tests make their own over a file. On a
// terminal it shares its lock with the status line (status_line.h), which it
// clears before each line.
class Logger {
 public:
  explicit Logger(int fd);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes "<local time> <tag> [<text>]\n" with one write. The time is taken
  // before the lock is waited for, so lines written at nearly the same moment
  // by different threads may stand out of time-stamp order.
  void Output(std::string_view tag, std::string_view text);

  // Begins every later line with its syslog priority ("<3>" for an [ERROR]
  // line, "<6>" for any other), which the journal reads and removes. Called
  // once at start-up, before any line is written and any thread started.
  void UseSyslogPriorities(bool on) { priorities_ = on; }

 private:
  friend class StatusLine;
  int fd_;
  std::mutex mu_;     // guards buf_ and the writes, and the status line's drawing
  std::string buf_;   // the line being written, reused between calls
  std::atomic<StatusLine*> status_{nullptr};  // set while a status line is drawn
  bool priorities_ = false;  // settled before the first line, never changed after
};

// Whether the file open on `fd` is the journal's stream: `journalStream`, the
// value of JOURNAL_STREAM, is "DEVICE:INODE" in decimal, which systemd sets
// to the device and inode of the stream it connects to a service's standard
// output or error when that goes to the journal. The variable is inherited,
// so it counts only when it names `fd` itself: the output of a program that
// systemd started but that was sent on to a file or a pipe is not the
// journal. False for a null, empty or malformed value.
bool IsJournalStream(int fd, const char* journalStream);

// The process-wide logger on standard output.
extern Logger logToConsole;

// Text from outside is shown only as valid UTF-8 without control characters.
// Escaped are: a control character, that is a byte below 0x20, DEL (0x7f), a
// C1 control in UTF-8 (C2 80 to C2 9F) or in its raw 8-bit form (a byte 0x80
// to 0x9F outside a UTF-8 sequence: CSI, OSC on a terminal that reads 8-bit
// codes); and every byte that is no part of valid UTF-8 (an overlong form, a
// surrogate, a code point above U+10FFFF, a sequence cut short, a stray
// continuation byte). \t, \n and \r are written by name, a C1 control in
// UTF-8 as \u00HH, every other such byte as \xHH (\x1b, \x9b, \xff). Valid
// UTF-8 other than these controls is kept as it is. The console log and the
// status line both escape this way.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escaped(std::string_view text);

// True when `text` holds a control character in any of the forms above
// (C0, DEL, C1 in UTF-8 or as a raw byte). Other invalid UTF-8 does not count:
// such a text is still a legal file name, and the log escapes it.
bool HasControlCharacter(std::string_view text);

namespace detail {

// The tool's own texts hold no control characters, so escaping every value
// changes only what came from outside, and no call site can forget it.
inline void appendValue(std::string& out, std::string_view s) { AppendEscaped(out, s); }
inline void appendValue(std::string& out, const char* s) { AppendEscaped(out, s); }
inline void appendValue(std::string& out, const std::string& s) { AppendEscaped(out, s); }
inline void appendValue(std::string& out, const cdnlog::Error& e) { AppendEscaped(out, e.message); }
inline void appendValue(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void appendValue(std::string& out, char c) { AppendEscaped(out, std::string_view(&c, 1)); }

template <typename T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
void appendValue(std::string& out, T v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The values of one call, each in its text form, separated by single spaces.
template <typename... Ts>
std::string joinValues(const Ts&... values) {
  std::string text;
  bool first = true;
  ((text += first ? "" : " ", first = false, appendValue(text, values)), ...);
  return text;
}

}  // namespace detail

template <typename... Ts>
void Info(const Ts&... values) {
  logToConsole.Output("[INFO]", detail::joinValues(values...));
}

template <typename... Ts>
void Error(const Ts&... values) {
  logToConsole.Output("[ERROR]", detail::joinValues(values...));
}

}  // namespace cdnlog::clog
