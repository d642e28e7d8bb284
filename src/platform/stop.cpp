// The handler may run on any thread, at any moment: it only swaps an atomic,
// writes to a pipe and, the second time, writes and ends the process; each
// of those is async-signal-safe. Handlers restart the system calls they
// interrupt (SA_RESTART), so that no read or write of the run's threads
// fails with EINTR for it; what must wake, polls the pipe.
#include "platform/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace cdnlog::platform {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr size_t kLastWordsSize = 32;

std::atomic<int> stopSignal{0};
int stopPipe[2] = {-1, -1};
char lastWords[kLastWordsSize];
std::atomic<size_t> lastWordsLength{0};
std::atomic<int> lastWordsFd{-1};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free,
              "a signal handler may use only lock-free atomics");

void onStopSignal(int signal) {
  int none = 0;
  if (!stopSignal.compare_exchange_strong(none, signal)) {
    // The second: at once.
    const int fd = lastWordsFd.load();
    if (fd >= 0) (void)!::write(fd, lastWords, lastWordsLength.load());
    // The exit_group system call itself, which _exit is: the same end at
    // once, without what a ThreadSanitizer build hangs on _exit (a check
    // for threads not joined, which a run ended mid-day always has).
    ::syscall(SYS_exit_group, 128 + signal);
  }
  const int saved = errno;
  const char byte = 1;
  (void)!::write(stopPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

MaybeError CatchStopSignals() {
  if (stopPipe[0] < 0 && ::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return SystemError("pipe", "", errno);
  }
  for (const int signal : kStopSignals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) != 0) return Error(std::string("sigaction: ") + std::strerror(errno));
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = onStopSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    if (::sigaction(signal, &act, nullptr) != 0) return Error(std::string("sigaction: ") + std::strerror(errno));
  }
  return std::nullopt;
}

int StopSignal() { return stopSignal.load(std::memory_order_acquire); }

int StopFd() { return stopPipe[0]; }

bool StopReadable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool WaitForStop(std::chrono::milliseconds d) {
  if (StopRequested()) return true;
  if (StopFd() < 0) {
    std::this_thread::sleep_for(d);
    return false;
  }
  pollfd p{StopFd(), POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return StopRequested();
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30))) > 0) return true;
  }
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

void SetLastWords(int fd, std::string_view bytes) {
  const size_t n = std::min(bytes.size(), kLastWordsSize);
  std::memcpy(lastWords, bytes.data(), n);
  lastWordsLength.store(n);
  lastWordsFd.store(fd);
}

}  // namespace cdnlog::platform
