/*
 * Runs a function in a forked child that has its own network namespace, and tells a failed setup
 * apart from the function's own result. The child answers through its exit status alone: reserved
 * values name the setup step that failed, and the parent turns them into a reason. The port range
 * helper changes the namespace of the process that calls it, so it belongs inside the function
 * being run.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <thread>

namespace testing_support {

namespace {

// Exit statuses of the child before its body runs.
constexpr int kNoNamespace = 200;
constexpr int kNoLoopback = 201;
constexpr int kThrew = 202;

bool loopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  // Adds IFF_UP to the flags just read, so the interface's other flags go back unchanged.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

}  // namespace

NamespaceRun RunInNetworkNamespace(const std::function<int()>& body, std::chrono::seconds limit) {
  NamespaceRun run;
  const pid_t pid = fork();
  if (pid < 0) {
    run.whyNot = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(kNoNamespace);
    if (!loopbackUp()) _exit(kNoLoopback);
    int rc = kThrew;
    try {
      rc = body();
    } catch (const std::exception&) {
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice. After a std::exception rc is still 202, which the parent
    // reports as an ordinary exitCode.
    _exit(rc);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Zero means the child was still running at the deadline; the second waitpid reaps it after the
  // kill.
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    run.whyNot = "cannot make a network namespace (unshare(CLONE_NEWNET) needs root)";
    return run;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoLoopback) {
    run.whyNot = "cannot bring the namespace's loopback interface up";
    return run;
  }
  run.ran = true;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool SetLocalPortRange(int first, int last) {
  const int fd = open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string range = std::to_string(first) + " " + std::to_string(last) + "\n";
  const bool ok = write(fd, range.data(), range.size()) == static_cast<ssize_t>(range.size());
  close(fd);
  return ok;
}

}  // namespace testing_support
