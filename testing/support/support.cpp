/*
 * Gives tests their surroundings: scratch files, child processes with captured output, a
 * redirected standard output, log lines without time stamps, and gzip data made and read by zlib.
 * The classes change something on construction and undo it on destruction, so the scope of the
 * object bounds the change. Standard output and the working directory belong to the whole process,
 * so nested uses must end in reverse order. Failures of the environment mostly surface as
 * std::runtime_error, while bad gzip input is an ordinary empty result.
 */
#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <zlib.h>
#include <cctype>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so tmpl
  // holds the real name afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cdnlog-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do; a
  // directory that cannot be removed is left behind.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<int> ThreadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The label is 8 characters long and stoi skips the blank after it: "Threads:\t3" gives 3.
    if (line.compare(0, 8, "Threads:") == 0) return std::stoi(line.substr(8));
  }
  return std::nullopt;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& opts) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of the new program. The copies dup2 makes on 1 and 2
  // do not carry the flag, so they alone survive.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  // The child's environment: ours, with the requested changes.
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    // A nullopt removes an inherited variable, while an empty string keeps it set to nothing.
    if (v) envMap[k] = *v; else envMap.erase(k);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : envMap) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete, since growing the vector could move the
  // strings they point into.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  pid_t pid;
  // posix_spawn does not search PATH, so args[0] must be a path and argv must not be empty. It
  // returns the error number itself, hence strerror(rc) below.
  const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("posix_spawn " + args[0] + ": " + std::strerror(rc));
  }

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool killed = false;
  // Both pipes are drained together, because a child blocked on one full pipe would never finish
  // the other. The loop ends when both reach end of file, and goes on after a kill to collect
  // output already written.
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (opts.sampleThreads) {
      result.mostThreads = std::max(result.mostThreads, ThreadCount(pid).value_or(0));
    }
    const int wait = opts.sampleThreads ? 1 : 1000;
    // The wait is cut to the time left: with 300 ms to go, poll waits 300 rather than 1000. After
    // the kill, left is negative, which poll would take as no limit, so the fixed wait is used.
    const int n = poll(fds, 2, killed ? wait : static_cast<int>(std::min<long long>(left, wait)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the finished pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) if (f.fd >= 0) close(f.fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A child ended by a signal keeps exitCode at -1; one killed at the time limit shows SIGKILL in
  // signal.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string CdnlogBinary() { return CDNLOG_BINARY; }

ProcessResult RunCdnlog(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv{CdnlogBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, opts);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // Text without a final line feed still yields its last line: "a\n\nb" gives "a", "" and "b",
    // the same as "a\n\nb\n".
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

CaptureStdout::CaptureStdout() {
  const std::string path = dir_.file("stdout");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // Keeps a second descriptor for the real standard output, which the destructor puts back. Only
  // bytes that have reached fd 1 land in the file; text still held in a stdio buffer does not show
  // up in text().
  saved_ = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

CaptureStdout::~CaptureStdout() {
  // This body runs before dir_ is destroyed, so fd 1 has left the file by the time its directory
  // is removed.
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
}

std::string CaptureStdout::text() const { return ReadFile(dir_.file("stdout")); }

ScopedChdir::ScopedChdir(const std::string& dir) {
  old_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

bool HasStamp(const std::string& line) {
  // "YYYY/MM/DD hh:mm:ss ": digits, with the separators in fixed places.
  static constexpr char kShape[] = "dddd/dd/dd dd:dd:dd ";
  // sizeof counts the terminating NUL, so the shape is 20 characters, the same as kStampLength.
  if (line.size() < sizeof kShape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    const char want = kShape[i];
    if (want == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != want) return false;
  }
  return true;
}

std::string WithoutStamp(const std::string& line) {
  return HasStamp(line) ? line.substr(kStampLength) : line;
}

std::vector<std::string> LogTails(const std::string& text) {
  std::vector<std::string> tails;
  for (const auto& l : Lines(text)) tails.push_back(WithoutStamp(l));
  return tails;
}

std::string Gzip(std::string_view data, const GzipOptions& options) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip wrapper instead of its own.
  if (deflateInit2(&zs, options.level, Z_DEFLATED, 15 + 16, 8, options.strategy) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  if (options.header && deflateSetHeader(&zs, options.header) != Z_OK) {
    deflateEnd(&zs);
    throw std::runtime_error("deflateSetHeader failed");
  }
  // One deflate call: deflateBound counts the header's fields too.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  // Z_STREAM_END is the proof that all input was consumed and the trailer written; out is then cut
  // from the upper bound to the bytes produced.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

std::optional<std::string> Gunzip(std::string_view gz) {
  if (gz.empty()) return std::nullopt;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  std::optional<std::string> result;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // Success needs a member to end exactly where the input does. Leftover bytes are read as
      // another member, so two members holding "a" and "b" give "ab", while trailing garbage fails
      // the next inflate and leaves result empty.
      if (zs.avail_in == 0) {
        result = std::move(out);
        break;
      }
      // The reset keeps next_in and avail_in, so reading resumes right after the finished member.
      inflateReset(&zs);  // another member follows
      continue;
    }
    if (rc != Z_OK) break;  // includes Z_BUF_ERROR: the input ended inside a member
  }
  inflateEnd(&zs);
  return result;
}

int ClosedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname then
  // reads it back. Nothing reserves it after the close, so use it promptly.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace testing_support
