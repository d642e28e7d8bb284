// cdnlog_procwatch: runs a command and reports the most threads it had at
// once, for bench/run.
//
//   cdnlog_procwatch SECONDS OUT COMMAND [ARG...]
//
// Reads the child's thread count (the Threads line of /proc/PID/status: the
// same process through any exec, so `bash -c 'exec cdnlog ...'` is watched
// as cdnlog) about every millisecond until it exits, then writes the most
// seen to OUT. A thread that lives less than a millisecond may be missed.
// Kills the child (SIGKILL) once it has run SECONDS. Exits as the child did
// (128 + the signal that ended it), 2 on a bad command line, 1 when the
// command cannot start or OUT cannot be written.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

// The thread count in /proc/PID/status, or 0 when it cannot be read.
int threadCount(const std::string& statusPath) {
  const int fd = ::open(statusPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* line = std::strstr(buf, "\nThreads:");
  if (line == nullptr) return 0;
  line += 9;
  while (*line == ' ' || *line == '\t') ++line;
  int threads = 0;
  std::from_chars(line, buf + n, threads);
  return threads;
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 0;
  if (argc < 4 ||
      std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), seconds).ec != std::errc() ||
      seconds <= 0) {
    std::fprintf(stderr, "usage: cdnlog_procwatch SECONDS OUT COMMAND [ARG...]\n");
    return 2;
  }
  const char* out = argv[2];
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[3], nullptr, nullptr, argv + 3, environ);
  if (rc != 0) {
    std::fprintf(stderr, "cdnlog_procwatch: %s: %s\n", argv[3], std::strerror(rc));
    return 1;
  }
  const std::string statusPath = "/proc/" + std::to_string(pid) + "/status";
  const double deadline = now() + seconds;
  int most = 0;
  int status = 0;
  bool killed = false;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      std::perror("cdnlog_procwatch: waitpid");
      return 1;
    }
    most = std::max(most, threadCount(statusPath));
    if (!killed && now() > deadline) {
      std::fprintf(stderr, "cdnlog_procwatch: %s ran %d s: killed\n", argv[3], seconds);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    const timespec tick{0, 1000000};
    nanosleep(&tick, nullptr);
  }
  FILE* f = std::fopen(out, "w");
  if (f == nullptr || std::fprintf(f, "%d\n", most) < 0 || std::fclose(f) != 0) {
    std::fprintf(stderr, "cdnlog_procwatch: cannot write %s\n", out);
    return 1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
