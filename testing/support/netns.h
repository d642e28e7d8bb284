// Runs a piece of a test in a network namespace of its own, where it may
// change what the host's network settings must not be changed for (the
// local port range, addresses on the loopback interface), and where a
// server bound to every address is reachable from the namespace only.
// Needs root (CAP_SYS_ADMIN); the caller skips where the namespace cannot
// be made.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testing_support {

struct NamespaceRun {
  bool ran = false;     // false: no namespace could be made (whyNot says why)
  std::string whyNot;
  int exitCode = -1;    // body's return value; -1 when killed (a signal or the time limit)
};

// Forks a child that enters a new network namespace, brings its loopback
// interface up, runs `body` and exits with its return value. Waits at most
// `limit` for it (then kills it). Call it while this process has no thread
// but the caller's: the child starts its own servers, and a lock held by a
// thread at the fork would never be released in it.
NamespaceRun RunInNetworkNamespace(const std::function<int()>& body, std::chrono::seconds limit);

// Sets the namespace's local (ephemeral) port range to first..last; false
// when it cannot.
bool SetLocalPortRange(int first, int last);

}  // namespace testing_support
