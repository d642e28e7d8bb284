// Helpers shared by the tests: a temporary directory that cleans up after
// itself, whole-file reads and writes, and running the built cdnlog binary as
// a child process with its output captured.
#pragma once

#include <zlib.h>

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);  // does not follow symbolic links
// Names of the entries of a directory, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& path);

struct ProcessResult {
  int exitCode = -1;  // the exit status, or -1 if killed by a signal
  int signal = 0;     // the signal that killed it, if any
  std::string out;    // everything written to standard output
  std::string err;    // everything written to standard error
  int mostThreads = 0;  // with RunOptions::sampleThreads: the most threads seen at once
};

struct RunOptions {
  std::string cwd;                                   // empty: the test's own
  std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
  int timeoutSeconds = 60;                           // killed after this
  // Reads the child's thread count about every millisecond while its output
  // is open (see ThreadCount), for ProcessResult::mostThreads. A sample can
  // miss a thread that lives for less than that.
  bool sampleThreads = false;
};

// The threads process `pid` has now (the Threads line of /proc/PID/status),
// or nullopt when there is no such process.
std::optional<int> ThreadCount(pid_t pid);

// Runs `argv` (argv[0] is the program path) and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Runs the built cdnlog binary with `args`; argv[0] is its full path.
ProcessResult RunCdnlog(const std::vector<std::string>& args, const RunOptions& opts = {});

// The path of the built cdnlog binary.
std::string CdnlogBinary();

// A port on 127.0.0.1 that nothing listens on (bound, then closed): a connect
// to it is refused.
int ClosedLoopbackPort();

// Sends this process's standard output (fd 1) to a temporary file while it
// lives, so that a test can read what the console log wrote.
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;
  // Everything written to fd 1 since the capture began.
  std::string text() const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

// Runs `f` with standard output captured, and returns the console-log lines
// it wrote, without their time stamps.
template <typename F>
std::vector<std::string> Logged(F&& f);

// Changes the working directory while it lives.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string old_;
};

// Whether `line` starts with a console-log time stamp "YYYY/MM/DD hh:mm:ss ".
bool HasStamp(const std::string& line);
constexpr size_t kStampLength = 20;

// The tail of a console-log line after its time stamp, e.g. "[INFO] [Done]";
// the line itself if it has no stamp.
std::string WithoutStamp(const std::string& line);
// WithoutStamp of every line of `text`.
std::vector<std::string> LogTails(const std::string& text);

// How Gzip compresses: zlib's level (0 stores) and strategy, and a header with
// extra fields (name, comment, extra data, header CRC) in place of zlib's plain
// one. `header` and what it points to need only live during the call.
struct GzipOptions {
  int level = 6;
  int strategy = Z_DEFAULT_STRATEGY;
  gz_header* header = nullptr;
};

// `data` as one gzip member, made by zlib (the reference implementation).
// Throws std::runtime_error if zlib refuses the options.
std::string Gzip(std::string_view data, const GzipOptions& options = {});
inline std::string Gzip(std::string_view data, int level) {
  return Gzip(data, GzipOptions{.level = level});
}

// zlib's reading of `gz` as a sequence of gzip members that ends exactly at the
// end of the input: their content, one after the other. nullopt where zlib
// finds any fault, and for an empty input (no member at all).
std::optional<std::string> Gunzip(std::string_view gz);

// Splits text at line feeds; a final line feed does not give an empty line.
std::vector<std::string> Lines(const std::string& text);

template <typename F>
std::vector<std::string> Logged(F&& f) {
  std::string text;
  {
    CaptureStdout capture;
    f();
    text = capture.text();
  }
  return LogTails(text);
}

}  // namespace testing_support
