// Helpers shared by the tests: a temporary directory that cleans up after
// itself, whole-file reads and writes, and running the built cdnlog binary as
// a child process with its output captured.
#pragma once

#include <map>
#include <optional>
#include <string>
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
};

struct RunOptions {
  std::string cwd;                                   // empty: the test's own
  std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
  int timeoutSeconds = 60;                           // killed after this
};

// Runs `argv` (argv[0] is the program path) and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Runs the built cdnlog binary with `args`; argv[0] is its full path.
ProcessResult RunCdnlog(const std::vector<std::string>& args, const RunOptions& opts = {});

// The path of the built cdnlog binary.
std::string CdnlogBinary();

// Splits text at line feeds; a final line feed does not give an empty line.
std::vector<std::string> Lines(const std::string& text);

}  // namespace testing_support
