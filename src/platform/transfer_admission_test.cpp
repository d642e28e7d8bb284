// Admission: lookups bounded and made once a host, waiting for a turn that is
// not connecting, the open-files budget, a shortage of local ports, the window
// of bytes in flight.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/transfer_test_fixture.h"
#include "support/netns.h"

namespace cdnlog::platform {
namespace {

using namespace transfer_testing;

// This machine's name, if it stands for loopback addresses only (as
// /etc/hosts often has it): a name that needs a real lookup, and that
// libcurl does not answer by itself as it does "localhost".
std::optional<std::string> LoopbackHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return std::nullopt;
  bool loopback = list != nullptr;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      loopback = loopback && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    } else {
      loopback = false;
    }
  }
  freeaddrinfo(list);
  if (!loopback) return std::nullopt;
  return std::string(name);
}

TEST_F(TransferSetTest, ANamedHostIsLookedUpOnce) {
  // Transfers that all start at once would each start a lookup (libcurl's
  // resolver takes a thread for each) were the first not let through alone.
  const auto host = LoopbackHostName();
  if (!host) GTEST_SKIP() << "this machine's name is not a loopback name";
  RawServer server(Files());
  TransferSettings settings = Fast();
  settings.maxConnections = 8;
  TransferSet set(settings);
  std::vector<Sink> sinks(24);
  for (size_t i = 0; i < sinks.size(); ++i) {
    set.Add("http://" + *host + ":" + std::to_string(server.port()) + "/n" + std::to_string(i),
            sinks[i]);
  }
  set.Run();
  for (size_t i = 0; i < sinks.size(); ++i) {
    EXPECT_TRUE(set.Result(i).ok()) << i << ": " << Message(set.Result(i));
    EXPECT_EQ(sinks[i].body, BodyFor("/n" + std::to_string(i))) << i;
  }
  EXPECT_EQ(set.stats().lookups, 1u) << "connections " << set.stats().connections;
  EXPECT_LE(server.mostOpen(), 8);
}

// Run only as the child that LookupsAreBoundedInThreadsAndDescriptors
// starts, with the slow resolver (tests/slow_resolver_shim.cpp) preloaded.
TEST_F(TransferSetTest, DISABLED_LookupsThroughASlowResolver) {
  const char* port = std::getenv("CDNLOG_SLOW_RESOLVER_PORT");
  using Count = int (*)();
  const auto mostAtOnce = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "cdnlog_shim_most_at_once"));
  const auto lookups = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "cdnlog_shim_lookups"));
  if (!port || !mostAtOnce || !lookups) GTEST_SKIP() << "runs only with the slow resolver preloaded";
  const rlimit lim{64, 64};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  testing_support::TempDir dir;
  {
    // 200 files on 200 host names, each answered in 10 to 100 ms.
    constexpr int kFiles = 200;
    TransferSet set(Fast());
    std::vector<std::unique_ptr<FileSink>> sinks;
    for (int i = 0; i < kFiles; ++i) {
      sinks.push_back(std::make_unique<FileSink>(dir.file("f" + std::to_string(i))));
      set.Add("http://h" + std::to_string(i) + ".slow.test:" + port + "/f" + std::to_string(i),
              *sinks.back());
    }
    set.Run();
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_TRUE(set.Result(i).ok()) << i << ": " << Message(set.Result(i));
      EXPECT_EQ(testing_support::ReadFile(dir.file("f" + std::to_string(i))),
                BodyFor("/f" + std::to_string(i)));
    }
    EXPECT_EQ(lookups(), kFiles);
    EXPECT_LE(mostAtOnce(), 2);
  }
  {
    // A name that does not resolve: one lookup for each round of attempts,
    // not one for each of 20 files.
    const int before = lookups();
    TransferSet set(Fast());
    std::vector<Sink> sinks(20);
    for (size_t i = 0; i < sinks.size(); ++i) {
      set.Add("http://x.fail.test:" + std::string(port) + "/f" + std::to_string(i), sinks[i]);
    }
    set.Run();
    for (size_t i = 0; i < sinks.size(); ++i) {
      EXPECT_EQ(set.Result(i).stage, Stage::kSendFailed) << i;
      EXPECT_NE(Message(set.Result(i)).find("x.fail.test"), std::string::npos) << Message(set.Result(i));
      EXPECT_EQ(sinks[i].retries.size(), 3u) << i;
    }
    EXPECT_LE(lookups() - before, 8);
  }
}

TEST_F(TransferSetTest, LookupsAreBoundedInThreadsAndDescriptors) {
  // The unit tests run again in a child, with a slow resolver preloaded and
  // its thread count sampled: the loop's thread and at most two lookups'
  // (and a sanitizer's own) stay within cores + 2.
  RawServer server(Files());
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  testing_support::RunOptions opts;
  opts.env["LD_PRELOAD"] = SLOW_RESOLVER_SHIM;
  opts.env["CDNLOG_SLOW_RESOLVER_PORT"] = std::to_string(server.port());
  // The shim comes first in the list of libraries; AddressSanitizer would
  // refuse to start behind it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  opts.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  opts.sampleThreads = true;
  opts.timeoutSeconds = 120;
  const auto r = testing_support::RunProcess(
      {self, "--gtest_also_run_disabled_tests",
       "--gtest_filter=TransferSetTest.DISABLED_LookupsThroughASlowResolver"},
      opts);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[       OK ] TransferSetTest.DISABLED_LookupsThroughASlowResolver"),
            std::string::npos)
      << r.out;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_GE(r.mostThreads, 1);
  EXPECT_LE(r.mostThreads, cores + 2);
}

TEST_F(TransferSetTest, WaitingForATurnIsNotConnecting) {
  // One transfer at a time, each reply 300 ms late, a connect limit of 1 s:
  // the last transfer waits over twice that for its turn. The limit is loose
  // enough for a connect on a loaded machine; one of 100 ms was not (a
  // transfer's own connect ran out under ThreadSanitizer and a busy CPU).
  constexpr int kTransfers = 8;
  for (const Then then : {Then::kKeepOpen, Then::kClose}) {
    const std::string close = then == Then::kClose ? "Connection: close\r\n" : "";
    RawServer server([then, close](const std::string& head) {
      return RawReply{Reply(200, BodyFor(PathOf(head)), close), then, 300ms};
    });
    TransferSettings settings = Fast();
    settings.maxConnections = 1;
    settings.connectTimeout = 1s;
    settings.retryDelays.clear();
    // The loop wakes for progress while it waits (each reply keeps it
    // waiting 300 ms), on its own thread.
    int wakes = 0;
    const auto runner = std::this_thread::get_id();
    settings.onWake = [&] { wakes += std::this_thread::get_id() == runner; };
    TransferSet set(settings);
    std::vector<Sink> sinks(kTransfers);
    for (int i = 0; i < kTransfers; ++i) set.Add(server.url("/w" + std::to_string(i)), sinks[i]);
    set.Run();
    EXPECT_GE(wakes, kTransfers);
    for (int i = 0; i < kTransfers; ++i) {
      EXPECT_TRUE(set.Result(i).ok()) << i << ": " << Message(set.Result(i));
      EXPECT_EQ(sinks[i].body, BodyFor("/w" + std::to_string(i)));
    }
    EXPECT_EQ(server.mostOpen(), 1);
    EXPECT_EQ(server.connections(), then == Then::kClose ? kTransfers : 1);
  }
}

// Descriptors a sanitizer's runtime needs besides the program's own:
// UndefinedBehaviorSanitizer's check of a virtual call opens a pipe to see
// whether the object's memory can be read, and without one reports the call
// as one on a bad object.
#if defined(__SANITIZE_ADDRESS__)
constexpr rlim_t kSanitizerDescriptors = 2;
#else
constexpr rlim_t kSanitizerDescriptors = 0;
#endif

TEST_F(TransferSetTest, EveryTransferArrivesUnderALowOpenFilesLimit) {
  // 200 transfers to one host under a limit of 64; 60 transfers to 60 hosts
  // (127.0.0.2 and on) under a limit of 8, where a connection kept idle for
  // the host before must not hold a descriptor beside the next one.
  struct Case {
    rlim_t limit;
    int transfers;
    int hosts;  // 1: 127.0.0.1; more: 127.0.0.2 and on, transfer i on host i % hosts
    int mostOpen;
  };
  for (const Case& c : {Case{64, 200, 1, 24}, Case{8, 60, 60, 2}}) {
    std::vector<std::string> hosts;
    for (int h = 0; h < c.hosts; ++h) {
      hosts.push_back(c.hosts == 1 ? "127.0.0.1" : "127.0.0." + std::to_string(2 + h));
    }
    testing_support::TempDir dir;
    // The limit is lowered in a child process, which runs the transfers and
    // says by its exit status how they went. It is forked before the
    // server's thread starts, which might hold a lock of the allocator at
    // the fork (as AddressSanitizer's does not get released in a child),
    // and learns the server's port through a pipe.
    int portPipe[2];
    ASSERT_EQ(pipe(portPipe), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(portPipe[1]);
      int port = 0;
      if (read(portPipe[0], &port, sizeof port) != sizeof port) _exit(13);
      // Only the standard three stay open, whatever ran this test left open.
      close_range(3, ~0U, 0);
      const rlimit lim{c.limit + kSanitizerDescriptors, c.limit + kSanitizerDescriptors};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(10);
      // What the tool holds besides (its lock on the working directory).
      if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) _exit(14);

      TransferSet set(Fast());
      std::vector<std::unique_ptr<FileSink>> sinks;
      for (int i = 0; i < c.transfers; ++i) {
        sinks.push_back(std::make_unique<FileSink>(dir.file("f" + std::to_string(i))));
        set.Add("http://" + hosts[i % c.hosts] + ":" + std::to_string(port) + "/f" +
                    std::to_string(i),
                *sinks.back());
      }
      set.Run();
      if (set.connectionCap() >= 64 || set.connectionCap() < 1) _exit(11);
      for (int i = 0; i < c.transfers; ++i) {
        if (!set.Result(i).ok()) {
          fprintf(stderr, "%d: %s\n", i, Message(set.Result(i)).c_str());
          _exit(12);
        }
      }
      _exit(0);
    }
    close(portPipe[0]);
    RawServer server(Files(2ms), hosts);
    const int port = server.port();
    EXPECT_EQ(write(portPipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(portPipe[1]);
    int status = -1;
    for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(100ms);
      if (i == 599) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
    ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0)
        << c.limit
        << ": 10: setrlimit, 11: cap not lowered, 12: a transfer failed, 13: no port, 14: open";
    for (int i = 0; i < c.transfers; ++i) {
      ASSERT_EQ(testing_support::ReadFile(dir.file("f" + std::to_string(i))),
                BodyFor("/f" + std::to_string(i)))
          << i;
    }
    // (64 - what is open - a margin - two lookups) / 2 under 64; one at a
    // time under 8 (the server may see the last one close as the next opens).
    EXPECT_LE(server.mostOpen(), c.mostOpen) << c.limit;
  }
}

TEST_F(TransferSetTest, AConnectThatFindsNoFreePortWaitsForPortsToFree) {
  // 64 transfers at once to a server that answers each after 300 ms, with 20
  // local ports (one of them the server's): the connects past the ports
  // fail ("Cannot assign requested address"). They are tried again once
  // the connections that stand are free to be reused, and the cap drops to
  // those connections.
  constexpr int kFiles = 64;
  const auto run = testing_support::RunInNetworkNamespace(
      [&] {
        if (!testing_support::SetLocalPortRange(40000, 40019)) return 10;
        RawServer server(Files(300ms));
        TransferSettings settings = Fast();
        settings.portWait = 400ms;
        TransferSet set(settings);
        std::vector<Sink> sinks(kFiles);
        for (int i = 0; i < kFiles; ++i) set.Add(server.url("/f" + std::to_string(i)), sinks[i]);
        set.Run();
        for (int i = 0; i < kFiles; ++i) {
          if (!set.Result(i).ok() || sinks[i].body != BodyFor("/f" + std::to_string(i))) {
            fprintf(stderr, "file %d: %s\n", i, Message(set.Result(i)).c_str());
            return 11;
          }
        }
        if (set.stats().portShortages == 0) return 12;
        return set.connectionCap() < 20 ? 0 : 13;
      },
      60s);
  if (!run.ran) GTEST_SKIP() << run.whyNot;
  EXPECT_EQ(run.exitCode, 0)
      << "10: no port range, 11: a file failed, 12: ports never ran out, 13: cap not lowered";
}

TEST_F(TransferSetTest, AWindowOfBytesInFlightStartsTransfersAsOthersEnd) {
  // Eight transfers whose replies each take 200 ms to begin. Without a
  // window all start at once, each on a connection of its own; with room
  // for two files' bytes, two run at a time, the later ones on the
  // connections the earlier ones left, however long each reply keeps the
  // link waiting; with the latency covered, the window also holds what the
  // set brings in those 200 ms, so more start beside them.
  struct Case {
    uint64_t window;
    bool coversLatency;
  };
  for (const Case c : {Case{0, false}, Case{2500, false}, Case{2500, true}}) {
    SCOPED_TRACE(testing::Message() << c.window << (c.coversLatency ? " + latency" : ""));
    RawServer server(Files(200ms));
    TransferSettings settings = Fast();
    settings.windowBytes = c.window;
    settings.windowCoversLatency = c.coversLatency;
    TransferSet set(settings);
    std::vector<Sink> sinks(8);
    TransferOptions options;
    options.expected = 1200;
    for (int i = 0; i < 8; ++i) set.Add(server.url("/w" + std::to_string(i)), sinks[i], options);
    set.Run();
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(set.Result(i).ok()) << i << ": " << Message(set.Result(i));
      EXPECT_TRUE(sinks[i].body == BodyFor("/w" + std::to_string(i))) << i;
    }
    if (c.window == 0) {
      EXPECT_EQ(server.mostOpen(), 8);
    } else if (!c.coversLatency) {
      EXPECT_LE(server.mostOpen(), 2);
      // In the order added: each pair ends before the next pair's replies.
      for (int i = 2; i < 8; ++i) EXPECT_GE(sinks[i].repliedAt, sinks[i - 2].repliedAt) << i;
    } else {
      EXPECT_GE(server.mostOpen(), 3);
    }
  }
}

}  // namespace
}  // namespace cdnlog::platform
