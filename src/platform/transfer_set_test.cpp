#include "platform/transfer_set.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_status.h"
#include "support/netns.h"
#include "support/raw_server.h"
#include "support/support.h"

namespace cdnlog::platform {
namespace {

using Stage = HttpResult::Stage;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing_support::Gzip;
using testing_support::RawReply;
using testing_support::RawServer;
using Then = RawReply::Then;

// Records what a transfer hands over. Like a file, its body starts afresh
// on each OnReply. Can fail on cue.
class Sink : public HttpBodySink {
 public:
  std::vector<int> replies;
  std::string body;
  std::vector<std::pair<int, std::string>> retries;  // (attempt, reason)
  std::vector<int> retriedStatuses;                   // OnRetry's status, 0 for a fault
  int attempts = 0;                                   // of OnRetry's second argument
  int ends = 0;
  std::optional<HttpResult> ended;
  Clock::time_point retriedAt, repliedAt;
  std::optional<Error> failOnReply;
  std::function<void()> onRetry;
  std::function<void()> onEnd;

  MaybeError OnReply(int status) override {
    replies.push_back(status);
    body.clear();
    repliedAt = Clock::now();
    return failOnReply;
  }
  MaybeError OnData(const char* data, size_t size) override {
    body.append(data, size);
    return std::nullopt;
  }
  void OnRetry(int attempt, int of, const Error& reason, int status) override {
    retries.emplace_back(attempt, reason.message);
    retriedStatuses.push_back(status);
    attempts = of;
    retriedAt = Clock::now();
    if (onRetry) onRetry();
  }
  void OnEnd(const HttpResult& result) override {
    ++ends;
    ended = result;
    if (onEnd) onEnd();
  }
};

std::string Message(const HttpResult& r) { return r.err ? r.err->message : ""; }

// A whole reply with the status's standard phrase and a Content-Length.
std::string Reply(int status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + HttpStatusText(status) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

// The path of a request head ("/f7" of "GET /f7?x HTTP/1.1").
std::string PathOf(const std::string& head) {
  const size_t start = head.find(' ') + 1;
  return head.substr(start, head.find_first_of(" ?", start) - start);
}

std::string BodyFor(const std::string& path) {
  return path + ":" + std::string(1000 + path.size() * 37 % 5000, static_cast<char>('a' + path.size() % 26));
}

// Settings for tests: no proxy, millisecond waits. The stall time stays
// long enough that a busy machine does not look like a stalled server.
TransferSettings Fast() {
  TransferSettings s;
  s.retryDelays = {5ms, 5ms, 5ms};
  s.retrySpread = 0;
  s.retryAfterCeiling = 300ms;
  s.stallTime = 10s;
  return s;
}

// A keep-alive server that answers /PATH with BodyFor(PATH), after `delay`.
RawServer::ReplyHandler Files(std::chrono::milliseconds delay = 0ms) {
  return [delay](const std::string& head) {
    return RawReply{Reply(200, BodyFor(PathOf(head))), Then::kKeepOpen, delay};
  };
}

// Creates a file on each reply head and closes it when the attempt or the
// transfer ends, as a download does.
class FileSink : public HttpBodySink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  ~FileSink() override { closeFile(); }
  MaybeError OnReply(int) override {
    closeFile();
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return SystemError("open", path_, errno);
    return std::nullopt;
  }
  MaybeError OnData(const char* data, size_t size) override {
    if (write(fd_, data, size) != static_cast<ssize_t>(size)) return Error("short write");
    return std::nullopt;
  }
  void OnRetry(int, int, const Error&, int) override { closeFile(); }
  void OnEnd(const HttpResult&) override { closeFile(); }

 private:
  void closeFile() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
};

class TransferSetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { HttpGlobalInit(); }
};

TEST_F(TransferSetTest, ManyTransfersShareAFewConnections) {
  struct Case {
    int cap;
    int transfers;
  };
  for (const Case& c : std::vector<Case>{{8, 300}, {64, 200}}) {
    RawServer server(Files(2ms));
    TransferSettings settings = Fast();
    settings.maxConnections = c.cap;
    TransferSet set(settings);
    std::vector<Sink> sinks(c.transfers);
    for (int i = 0; i < c.transfers; ++i) {
      EXPECT_EQ(set.Add(server.url("/f" + std::to_string(i) + "?sig=x"), sinks[i]),
                static_cast<TransferSet::Id>(i));
    }
    set.Run();
    EXPECT_EQ(set.connectionCap(), c.cap);
    for (int i = 0; i < c.transfers; ++i) {
      const HttpResult& r = set.Result(i);
      ASSERT_TRUE(r.ok()) << i << ": " << Message(r);
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(sinks[i].body == BodyFor("/f" + std::to_string(i))) << i;
      EXPECT_EQ(sinks[i].ends, 1) << i;
      EXPECT_TRUE(sinks[i].ended && sinks[i].ended->ok()) << i;
    }
    EXPECT_LE(server.mostOpen(), c.cap);
    // Kept alive and reused: a connection per slot, not per transfer.
    EXPECT_LE(server.connections(), 2 * c.cap);
    EXPECT_EQ(set.stats().connections, static_cast<uint64_t>(server.connections()));
    EXPECT_EQ(set.stats().attempts, static_cast<uint64_t>(c.transfers));
  }
}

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

TEST_F(TransferSetTest, OthersGoOnPastARedirectAndAFailure) {
  RawServer elsewhere(Files());
  RawServer server([&](const std::string& head) {
    const std::string path = PathOf(head);
    if (path == "/away") {
      return RawReply{Reply(302, "moved", "Location: " + elsewhere.url("/there?t=1") + "\r\n"),
                      Then::kKeepOpen};
    }
    if (path == "/cut") return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"};
    if (path == "/gone") return RawReply{Reply(404, "no such file"), Then::kKeepOpen};
    return RawReply{Reply(200, BodyFor(path)), Then::kKeepOpen, 1ms};
  });
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort()) + "/x";
  TransferSettings settings = Fast();
  settings.maxConnections = 4;
  settings.retryDelays.clear();
  TransferSet set(settings);
  constexpr int kTransfers = 40;
  std::vector<Sink> sinks(kTransfers);
  std::map<int, std::string> odd = {
      {5, server.url("/away")}, {11, server.url("/cut")}, {17, refused}, {23, server.url("/gone")}};
  for (int i = 0; i < kTransfers; ++i) {
    set.Add(odd.count(i) ? odd[i] : server.url("/f" + std::to_string(i)), sinks[i]);
  }
  set.Run();
  for (int i = 0; i < kTransfers; ++i) {
    const HttpResult& r = set.Result(i);
    switch (i) {
      case 5:
        EXPECT_TRUE(r.ok()) << Message(r);
        EXPECT_EQ(sinks[i].body, BodyFor("/there"));
        break;
      case 11:
        EXPECT_EQ(r.stage, Stage::kReadFailed) << Message(r);
        EXPECT_EQ(sinks[i].body, "short");
        break;
      case 17:
        EXPECT_EQ(r.stage, Stage::kSendFailed) << Message(r);
        EXPECT_TRUE(Message(r).starts_with("GET " + refused + ": ")) << Message(r);
        EXPECT_NE(Message(r).find("Connection refused"), std::string::npos) << Message(r);
        EXPECT_TRUE(sinks[i].replies.empty());
        break;
      case 23:
        EXPECT_TRUE(r.ok()) << Message(r);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(sinks[i].body, "no such file");
        break;
      default:
        EXPECT_TRUE(r.ok()) << i << ": " << Message(r);
        EXPECT_TRUE(sinks[i].body == BodyFor("/f" + std::to_string(i))) << i;
    }
    EXPECT_EQ(sinks[i].ends, 1) << i;
    EXPECT_TRUE(sinks[i].retries.empty()) << i;
  }
  EXPECT_EQ(elsewhere.heads().size(), 1u);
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

TEST_F(TransferSetTest, TransientFailuresAreTriedAgain) {
  const std::string ok = Reply(200, "the whole body");
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'p');
  // What the sink holds after an attempt cut in its body.
  struct Case {
    std::string name;
    std::vector<RawReply> replies;  // the n-th request gets the n-th, or the last
    Stage stage;
    int status;
    std::vector<int> heard;           // the statuses the sink heard, in order
    std::string body;                 // what the sink holds at the end
    std::vector<std::string> retries;  // each reason; "GET URL: ..." as "GET: "
  };
  const Error diskFull("create x.gz: no space left on device");
  const std::string unavailable = Reply(503, "busy");
  const std::vector<Case> cases = {
      {"503-once", {{unavailable}, {ok}}, Stage::kOk, 200, {200}, "the whole body",
       {"503 Service Unavailable"}},
      {"408-once", {{Reply(408, "")}, {ok}}, Stage::kOk, 200, {200}, "the whole body",
       {"408 Request Timeout"}},
      {"500-502-504", {{Reply(500, "")}, {Reply(502, "")}, {Reply(504, "")}, {ok}}, Stage::kOk,
       200, {200}, "the whole body",
       {"500 Internal Server Error", "502 Bad Gateway", "504 Gateway Timeout"}},
      {"closed-without-reply", {{""}, {ok}}, Stage::kOk, 200, {200}, "the whole body", {"GET: "}},
      {"body-cut-short", {{cut}, {ok}}, Stage::kOk, 200, {200, 200}, "the whole body", {"GET: "}},
      {"stalled-in-body", {{cut, Then::kHang}, {ok}}, Stage::kOk, 200, {200, 200},
       "the whole body", {"GET: stalled: nothing received for 1 s"}},
      {"stalled-before-head", {{"", Then::kHang}, {ok}}, Stage::kOk, 200, {200},
       "the whole body", {"GET: stalled: nothing received for 1 s"}},
      // The last attempt's reply goes to the sink, whatever its status.
      {"always-503", {{unavailable}}, Stage::kOk, 503, {503}, "busy",
       {"503 Service Unavailable", "503 Service Unavailable", "503 Service Unavailable"}},
      {"always-cut", {{cut}}, Stage::kReadFailed, 200, {200, 200, 200, 200}, std::string(40, 'p'),
       {"GET: ", "GET: ", "GET: "}},
      // Not tried again.
      {"404", {{Reply(404, "not here")}, {ok}}, Stage::kOk, 404, {404}, "not here", {}},
      {"403", {{Reply(403, "no")}, {ok}}, Stage::kOk, 403, {403}, "no", {}},
      {"sink-fails", {{ok}}, Stage::kSinkFailed, 200, {200}, "", {}},
      {"no-location", {{Reply(302, "")}, {ok}}, Stage::kSendFailed, 0, {}, "", {}},
      {"to-ftp", {{Reply(301, "", "Location: ftp://127.0.0.1/x\r\n")}, {ok}}, Stage::kSendFailed,
       0, {}, "", {}},
      {"br", {{Reply(200, "xx", "Content-Encoding: br\r\n")}, {ok}}, Stage::kSendFailed, 0, {}, "",
       {}},
      // A reply that was to be decoded (the API call's) and does not decode.
      {"corrupt-gzip-reply", {{Reply(200, "not gzip at all", "Content-Encoding: gzip\r\n")}, {ok}},
       Stage::kReadFailed, 200, {200}, "", {}},
      {"garbage-head", {{"SSH-2.0-hello\r\n\r\n"}, {ok}}, Stage::kSendFailed, 0, {}, "", {}},
  };
  for (const Case& c : cases) {
    size_t n = 0;
    RawServer server([&](const std::string&) { return c.replies[std::min(n++, c.replies.size() - 1)]; });
    TransferSettings settings = Fast();
    if (c.name.starts_with("stalled")) settings.stallTime = 1s;
    if (c.name == "corrupt-gzip-reply") settings.coding = BodyCoding::kDecoded;
    TransferSet set(settings);
    Sink sink;
    if (c.name == "sink-fails") sink.failOnReply = diskFull;
    const std::string url = server.url("/" + c.name);
    set.Add(url + "?sig=secret", sink);
    set.Run();
    const HttpResult& r = set.Result(0);
    EXPECT_EQ(r.stage, c.stage) << c.name << ": " << Message(r);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(sink.replies, c.heard) << c.name;
    EXPECT_EQ(sink.body, c.body) << c.name;
    EXPECT_EQ(server.heads().size(), c.retries.size() + 1) << c.name;
    ASSERT_EQ(sink.retries.size(), c.retries.size()) << c.name;
    for (size_t i = 0; i < c.retries.size(); ++i) {
      EXPECT_EQ(sink.retries[i].first, static_cast<int>(i) + 2) << c.name;
      std::string want = c.retries[i];
      // A status tried again comes with its code, a fault with 0.
      EXPECT_EQ(sink.retriedStatuses[i], want.starts_with("GET: ") ? 0 : std::stoi(want)) << c.name;
      if (want.starts_with("GET: ")) want = "GET " + url + ": " + want.substr(5);
      if (want.ends_with(": ")) {
        EXPECT_TRUE(sink.retries[i].second.starts_with(want)) << c.name << ": " << sink.retries[i].second;
        EXPECT_GT(sink.retries[i].second.size(), want.size()) << c.name;
      } else {
        EXPECT_EQ(sink.retries[i].second, want) << c.name;
      }
    }
    if (!c.retries.empty()) {
      EXPECT_EQ(sink.attempts, 4) << c.name;
    }
    EXPECT_EQ(sink.ends, 1) << c.name;
    EXPECT_EQ(Message(r).find("secret"), std::string::npos) << Message(r);
    if (c.name == "sink-fails") {
      EXPECT_EQ(r.err, diskFull);
    }
  }
}

TEST_F(TransferSetTest, ATransferTooSlowForTheLowSpeedLimitIsTriedAgain) {
  // A byte every 5 ms, 200 bytes a second, never silent long enough to stall;
  // windows of 500 ms. Under a limit of 1024 bytes a second a window must
  // bring 512 bytes: cut, then the second attempt comes at full speed. Under
  // a limit of 10 bytes a second, 5 are enough (a busy machine may slow the
  // server down): it goes on to its end.
  struct Case {
    uint64_t limit;
    bool cut;
  };
  const std::string body(150, 'b');
  for (const Case& c : {Case{1024, true}, Case{10, false}}) {
    size_t n = 0;
    RawServer server([&](const std::string&) {
      const std::string reply = Reply(200, body);
      if (n++ > 0) return RawReply{reply};
      return RawReply{reply, Then::kClose, 0ms, 5ms, reply.size() - body.size()};
    });
    TransferSettings settings = Fast();
    settings.lowSpeedLimit = c.limit;
    settings.lowSpeedTime = 500ms;
    TransferSet set(settings);
    Sink sink;
    const std::string url = server.url("/slow");
    set.Add(url, sink);
    set.Run();
    const HttpResult& r = set.Result(0);
    EXPECT_TRUE(r.ok()) << c.limit << ": " << Message(r);
    EXPECT_EQ(sink.body, body) << c.limit;
    EXPECT_EQ(server.heads().size(), c.cut ? 2u : 1u) << c.limit;
    if (!c.cut) {
      EXPECT_TRUE(sink.retries.empty()) << c.limit;
      continue;
    }
    ASSERT_EQ(sink.retries.size(), 1u);
    const std::string& reason = sink.retries[0].second;
    const std::string prefix = "GET " + url + ": too slow: ";
    ASSERT_TRUE(reason.starts_with(prefix) && reason.ends_with(" bytes in 500 ms")) << reason;
    const uint64_t bytes = std::stoull(reason.substr(prefix.size()));
    EXPECT_LT(bytes, 512u) << reason;
    EXPECT_GT(bytes, 0u) << reason;
  }
}

TEST_F(TransferSetTest, RetryAfterIsHonouredUpToTheCeiling) {
  // Waits of 5 ms, a ceiling of 300 ms: each of these waits the ceiling.
  const std::string anHourAhead = [] {
    const std::time_t t = std::time(nullptr) + 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[64];
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(date);
  }();
  for (const std::string& value : {std::string("1"), std::string("99999999999"), anHourAhead}) {
    size_t n = 0;
    RawServer server([&](const std::string&) {
      return RawReply{n++ == 0 ? Reply(429, "", "Retry-After: " + value + "\r\n") : Reply(200, "ok")};
    });
    TransferSet set(Fast());
    Sink sink;
    set.Add(server.url("/x"), sink);
    set.Run();
    EXPECT_TRUE(set.Result(0).ok()) << value << ": " << Message(set.Result(0));
    EXPECT_EQ(sink.body, "ok") << value;
    ASSERT_EQ(sink.retries.size(), 1u) << value;
    EXPECT_EQ(sink.retries[0].second, "429 Too Many Requests");
    EXPECT_GE(sink.repliedAt - sink.retriedAt, 300ms) << value;
  }
}

TEST_F(TransferSetTest, AConnectionRefusedOnceIsTriedAgain) {
  const int port = testing_support::ClosedLoopbackPort();
  std::unique_ptr<RawServer> late;
  Sink sink;
  sink.onRetry = [&] {
    if (!late) {
      late = std::make_unique<RawServer>(
          [](const std::string&) { return RawReply{Reply(200, "late but here")}; }, port);
    }
  };
  TransferSet set(Fast());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  set.Add(url, sink);
  set.Run();
  EXPECT_TRUE(set.Result(0).ok()) << Message(set.Result(0));
  EXPECT_EQ(sink.body, "late but here");
  ASSERT_EQ(sink.retries.size(), 1u);
  EXPECT_TRUE(sink.retries[0].second.starts_with("GET " + url + ": ")) << sink.retries[0].second;
}

TEST_F(TransferSetTest, AWaitingRetryHoldsNoSlot) {
  // One slot. The first transfer is refused with 503 every time and waits
  // 200 ms before each attempt; the others run in its waits.
  RawServer busy([](const std::string&) { return RawReply{Reply(503, "busy")}; });
  RawServer files(Files());
  TransferSettings settings = Fast();
  settings.maxConnections = 1;
  settings.retryDelays = {200ms, 200ms, 200ms};
  TransferSet set(settings);
  std::vector<std::string> ends;
  std::vector<Sink> sinks(3);
  for (int i = 0; i < 3; ++i) sinks[i].onEnd = [&ends, i] { ends.push_back(std::to_string(i)); };
  set.Add(busy.url("/busy"), sinks[0]);
  set.Add(files.url("/a"), sinks[1]);
  set.Add(files.url("/b"), sinks[2]);
  set.Run();
  EXPECT_EQ(ends, (std::vector<std::string>{"1", "2", "0"}));
  EXPECT_EQ(set.Result(0).status, 503);
  EXPECT_EQ(busy.heads().size(), 4u);
  EXPECT_EQ(sinks[1].body, BodyFor("/a"));
  EXPECT_EQ(sinks[2].body, BodyFor("/b"));
}

TEST_F(TransferSetTest, OnlyGzipOrNoContentEncodingIsTaken) {
  // A stored .gz, and the same compressed again on the way.
  const std::string gz = Gzip("plain text\n");
  const std::string gzgz = Gzip(gz);
  struct Case {
    std::string headers;  // Content-Encoding lines
    std::string body;
    bool taken;
    std::string decoded;   // the body the sink holds when replies are decoded, or the error's reason
    std::string asStored;  // the body it holds when a gzip label may mark the stored file
  };
  const std::vector<Case> cases = {
      {"", "as is", true, "as is", "as is"},
      {"Content-Encoding: identity\r\n", "as is", true, "as is", "as is"},
      // An object store's label on a .gz: the bytes are the file.
      {"Content-Encoding: gzip\r\n", gz, true, "plain text\n", gz},
      {"Content-Encoding: GZip\r\n", gz, true, "plain text\n", gz},
      {"Content-Encoding: x-gzip\r\n", gz, true, "plain text\n", gz},
      {"Content-Encoding: identity, gzip\r\n", gz, true, "plain text\n", gz},
      // A .gz compressed again on the way: its decoding is the file.
      {"Content-Encoding: gzip\r\n", gzgz, true, gz, gz},
      // A label on bytes that do not decode: as they came (the file's own
      // check finds what they are).
      {"Content-Encoding: gzip\r\n", "<html>not gzip</html>", false, "gzip: invalid header",
       "<html>not gzip</html>"},
      {"Content-Encoding: gzip, gzip\r\n", Gzip(gz), false, "unsupported Content-Encoding: gzip, gzip", ""},
      {"Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n", Gzip(gz), false,
       "unsupported Content-Encoding: gzip, gzip", ""},
      {"Content-Encoding: deflate\r\n", "x", false, "unsupported Content-Encoding: deflate", ""},
      {"Content-Encoding: br\r\n", "x", false, "unsupported Content-Encoding: br", ""},
      {"Content-Encoding: gzip, br\r\n", "x", false, "unsupported Content-Encoding: gzip, br", ""},
  };
  for (const Case& c : cases) {
    for (const BodyCoding coding : {BodyCoding::kDecoded, BodyCoding::kAsStored}) {
      const bool decoded = coding == BodyCoding::kDecoded;
      SCOPED_TRACE(c.headers + c.body.substr(0, 6) + (decoded ? " decoded" : " as stored"));
      RawServer server(Reply(200, c.body, c.headers));
      TransferSettings settings = Fast();
      settings.coding = coding;
      TransferSet set(settings);
      Sink sink;
      set.Add(server.url("/x?sig=1"), sink);
      set.Run();
      const HttpResult& r = set.Result(0);
      // Only a reply that is to be decoded asks for a coding.
      ASSERT_EQ(server.heads().size(), 1u);
      EXPECT_EQ(server.heads()[0].find("Accept-Encoding: gzip\r\n") != std::string::npos, decoded);
      if (c.taken || (!decoded && !c.asStored.empty())) {
        EXPECT_TRUE(r.ok()) << Message(r);
        EXPECT_EQ(sink.body, decoded ? c.decoded : c.asStored);
      } else if (c.asStored.empty()) {
        EXPECT_EQ(r.stage, Stage::kSendFailed);
        EXPECT_EQ(Message(r), "GET " + server.url("/x") + ": " + c.decoded);
        EXPECT_TRUE(sink.replies.empty() && sink.body.empty());
        EXPECT_TRUE(sink.retries.empty());
      } else {
        // Heard, then failed in its body: not the file.
        EXPECT_EQ(r.stage, Stage::kReadFailed);
        EXPECT_EQ(Message(r), "GET " + server.url("/x") + ": " + c.decoded);
        EXPECT_TRUE(sink.retries.empty());
      }
    }
  }
}

// One chunk of a chunked body.
std::string Chunk(const std::string& data) {
  char size[20];
  snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

TEST_F(TransferSetTest, ABodyIsWholeOnlyWhenItsFramingProvesIt) {
  using CloseEnd = TransferOptions::CloseEnd;
  // A file of two gzip members: a close right after the first leaves a body
  // that inflates cleanly, and is half of the file.
  const std::string first = Gzip("the first member's lines\n");
  const std::string file = first + Gzip("the second member's lines\n");
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string chunkedHead = head + "Transfer-Encoding: chunked\r\n\r\n";
  const TransferOptions trusted;
  const TransferOptions listed{CloseEnd::kSize, file.size()};
  const TransferOptions unknown{CloseEnd::kNever, 0};
  const std::string closedEarly = "the connection closed after " + std::to_string(first.size()) +
                                  " bytes of a body of unknown length";
  const std::string listing = " bytes the listing gives";
  struct Case {
    std::string name;
    std::string reply;  // the first attempt's; a second gets the file with a Content-Length
    TransferOptions options;
    std::string reason;  // of the first attempt's failure; "" when it is taken
  };
  const std::vector<Case> cases = {
      // Close-delimited: the caller's options decide.
      {"cut-at-member", head + "\r\n" + first, listed,
       closedEarly + ", not the " + std::to_string(file.size()) + listing},
      {"http10-cut", "HTTP/1.0 200 OK\r\n\r\n" + first, listed,
       closedEarly + ", not the " + std::to_string(file.size()) + listing},
      {"whole-by-size", head + "\r\n" + file, listed, ""},
      {"http10-whole-by-size", "HTTP/1.0 200 OK\r\n\r\n" + file, listed, ""},
      {"longer", head + "\r\n" + file + "trailing junk", listed,
       "the body of unknown length is longer than the " + std::to_string(file.size()) + listing},
      {"no-size-to-prove", head + "\r\n" + file, unknown,
       "the connection closed after " + std::to_string(file.size()) +
           " bytes of a body of unknown length, and no size from the listing proves it whole"},
      {"trusted-close", head + "\r\n" + first, trusted, ""},
      // The size is the file's: the decoding of a .gz compressed again on
      // the way, or the bytes as they came for one stored with a gzip label.
      {"gzip-coded-whole",
       head + "Content-Encoding: gzip\r\n\r\n" + Gzip(file), listed, ""},
      {"gzip-label-on-the-stored-file-whole", head + "Content-Encoding: gzip\r\n\r\n" + file, listed, ""},
      {"gzip-label-on-the-stored-file-cut", head + "Content-Encoding: gzip\r\n\r\n" + first, listed,
       closedEarly + ", not the " + std::to_string(file.size()) + listing},
      // Framed bodies: the framing decides, whatever the options.
      {"chunked-whole", chunkedHead + Chunk(first) + Chunk(file.substr(first.size())) + "0\r\n\r\n",
       unknown, ""},
      {"http10-chunked-whole", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk(file) + "0\r\n\r\n",
       unknown, ""},
      {"chunked-before-last-chunk", chunkedHead + Chunk(first), trusted, "*"},
      {"chunked-inside-a-chunk", chunkedHead + Chunk(file).substr(0, 20), trusted, "*"},
      {"length-whole", Reply(200, file), unknown, ""},
      {"length-cut", head + "Content-Length: " + std::to_string(file.size()) + "\r\n\r\n" + first,
       trusted, "*"},
      // Not the file: taken as sent.
      {"404-close-delimited", "HTTP/1.1 404 Not Found\r\n\r\nno such file", listed, ""},
  };
  for (const Case& c : cases) {
    size_t n = 0;
    RawServer server([&](const std::string&) {
      return RawReply{n++ == 0 ? c.reply : Reply(200, file)};
    });
    TransferSet set(Fast());
    Sink sink;
    const std::string url = server.url("/" + c.name);
    set.Add(url, sink, c.options);
    set.Run();
    const HttpResult& r = set.Result(0);
    EXPECT_TRUE(r.ok()) << c.name << ": " << Message(r);
    if (c.reason.empty()) {
      EXPECT_TRUE(sink.retries.empty()) << c.name << ": " << sink.retries.front().second;
      if (c.name.starts_with("404")) {
        EXPECT_EQ(r.status, 404);
      } else {
        EXPECT_TRUE(sink.body == (c.name == "trusted-close" ? first : file)) << c.name;
      }
      continue;
    }
    // A cut: tried again, and the second attempt brings the file.
    ASSERT_EQ(sink.retries.size(), 1u) << c.name;
    if (c.reason != "*") {
      EXPECT_EQ(sink.retries[0].second, "GET " + url + ": " + c.reason);
    }
    EXPECT_EQ(sink.retriedStatuses[0], 0) << c.name;
    EXPECT_TRUE(sink.body == file) << c.name;
    EXPECT_EQ(server.heads().size(), 2u) << c.name;
  }
}

TEST_F(TransferSetTest, AnUnsupportedTransferEncodingFailsAtTheHead) {
  const std::string body = Gzip("log lines\n");
  for (const std::string coding : {"gzip, chunked", "gzip", "identity, chunked", "chunked, chunked",
                                   "deflate"}) {
    RawServer server(RawServer::ReplyHandler([&](const std::string&) {
      return RawReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + Chunk(body) +
                      "0\r\n\r\n"};
    }));
    TransferSet set(Fast());
    Sink sink;
    set.Add(server.url("/x?sig=1"), sink, {TransferOptions::CloseEnd::kNever, 0});
    set.Run();
    const HttpResult& r = set.Result(0);
    EXPECT_EQ(r.stage, Stage::kSendFailed) << coding;
    EXPECT_EQ(Message(r), "GET " + server.url("/x") + ": unsupported Transfer-Encoding: " + coding);
    EXPECT_TRUE(sink.replies.empty() && sink.body.empty()) << coding;
    EXPECT_TRUE(sink.retries.empty()) << coding;
    EXPECT_EQ(server.heads().size(), 1u) << coding;
  }
}

TEST_F(TransferSetTest, RepliesNotTakenKeepTheirConnection) {
  // Two transfers, one at a time: the first meets a reply it does not take,
  // the second comes after it. A short body of such a reply is read and
  // dropped, and the connection goes on to the next request; a long one is
  // cut, and the next request needs a connection of its own.
  const std::string big(100 * 1024, 'x');
  const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /next\r\n";
  struct Case {
    std::string name;
    std::string first;  // the reply to the first request for /start
    int connections;
  };
  const std::vector<Case> cases = {
      {"302-length", Reply(302, "moved", "Location: /next\r\n"), 1},
      {"302-chunked", redirect + "Transfer-Encoding: chunked\r\n\r\n" + Chunk("moved") + "0\r\n\r\n", 1},
      {"503-then-200", Reply(503, "busy, try later"), 1},
      {"404-refused-by-the-sink", Reply(404, "no such file"), 1},
      {"302-long", Reply(302, big, "Location: /next\r\n"), 2},
      {"302-long-chunked", redirect + "Transfer-Encoding: chunked\r\n\r\n" + Chunk(big) + "0\r\n\r\n", 2},
  };
  for (const Case& c : cases) {
    int starts = 0;
    RawServer server([&](const std::string& head) {
      const std::string path = PathOf(head);
      if (path == "/start" && starts++ == 0) return RawReply{c.first, Then::kKeepOpen};
      return RawReply{Reply(200, path == "/other" ? "other" : "file"), Then::kKeepOpen};
    });
    TransferSettings settings = Fast();
    settings.maxConnections = 1;
    TransferSet set(settings);
    std::vector<Sink> sinks(2);
    if (c.name.starts_with("404")) sinks[0].failOnReply = Error("not this one");
    set.Add(server.url("/start"), sinks[0]);
    set.Add(server.url("/other"), sinks[1]);
    set.Run();
    if (c.name.starts_with("404")) {
      EXPECT_EQ(set.Result(0).stage, Stage::kSinkFailed) << c.name;
    } else {
      EXPECT_TRUE(set.Result(0).ok()) << c.name << ": " << Message(set.Result(0));
      EXPECT_EQ(sinks[0].body, "file") << c.name;
    }
    EXPECT_TRUE(set.Result(1).ok()) << c.name << ": " << Message(set.Result(1));
    EXPECT_EQ(sinks[1].body, "other") << c.name;
    EXPECT_EQ(server.connections(), c.connections) << c.name;
    EXPECT_EQ(set.stats().connections, static_cast<uint64_t>(c.connections)) << c.name;
  }
}

TEST_F(TransferSetTest, RedirectedOrRetriedFilesDoNotRunOutOfLocalPorts) {
  // 2,000 files, each behind a redirect to the same host, or answered 503
  // once, with 500 local ports: a connection closed by the client holds its
  // port for a minute, so only kept connections get them all through.
  constexpr int kFiles = 2000;
  for (const std::string kind : {"302", "503"}) {
    const auto run = testing_support::RunInNetworkNamespace(
        [&] {
          if (!testing_support::SetLocalPortRange(40000, 40499)) return 10;
          std::mutex mu;
          std::set<std::string> seen;
          RawServer server([&](const std::string& head) {
            const std::string path = PathOf(head);
            if (path.starts_with("/f")) {
              if (kind == "302") {
                return RawReply{Reply(302, "moved", "Location: /g" + path.substr(2) + "\r\n"),
                                Then::kKeepOpen};
              }
              std::lock_guard<std::mutex> l(mu);
              if (seen.insert(path).second) return RawReply{Reply(503, "busy"), Then::kKeepOpen};
            }
            return RawReply{Reply(200, BodyFor(path.substr(2))), Then::kKeepOpen};
          });
          TransferSet set(Fast());
          std::vector<Sink> sinks(kFiles);
          for (int i = 0; i < kFiles; ++i) set.Add(server.url("/f" + std::to_string(i)), sinks[i]);
          set.Run();
          for (int i = 0; i < kFiles; ++i) {
            if (!set.Result(i).ok() || sinks[i].body != BodyFor(std::to_string(i))) {
              fprintf(stderr, "%s: file %d: %s\n", kind.c_str(), i, Message(set.Result(i)).c_str());
              return 11;
            }
          }
          return server.connections() <= 2 * 64 ? 0 : 12;
        },
        120s);
    if (!run.ran) GTEST_SKIP() << run.whyNot;
    EXPECT_EQ(run.exitCode, 0) << kind
                               << " (10: no port range, 11: a file failed, 12: connections not kept)";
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

// The Referer header of a request head, or "".
std::string RefererOf(const std::string& head) {
  const size_t at = head.find("\r\nReferer: ");
  if (at == std::string::npos) return "";
  const size_t start = at + 11;
  return head.substr(start, head.find("\r\n", start) - start);
}

TEST_F(TransferSetTest, RefererKeepsItsQueryOnlyWithinItsOrigin) {
  RawServer other(Reply(200, "there"));
  RawServer server([&](const std::string& head) {
    const std::string path = PathOf(head);
    if (path == "/start") return RawReply{Reply(302, "", "Location: /same?x=2\r\n")};
    return RawReply{Reply(302, "", "Location: " + other.url("/other?y=3") + "\r\n")};
  });
  TransferSet set(Fast());
  Sink sink;
  set.Add(server.url("/start?sig=1#f"), sink);
  set.Run();
  ASSERT_TRUE(set.Result(0).ok()) << Message(set.Result(0));
  EXPECT_EQ(sink.body, "there");
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(RefererOf(heads[0]), "");
  EXPECT_EQ(RefererOf(heads[1]), server.url("/start?sig=1"));
  ASSERT_EQ(other.heads().size(), 1u);
  EXPECT_EQ(RefererOf(other.heads()[0]), server.url("/same"));
}

TEST(RefererFor, Table) {
  struct Case {
    std::string from, to, referer;
  };
  const std::vector<Case> cases = {
      {"http://h/a?sig=1", "http://h/b", "http://h/a?sig=1"},
      {"http://h/a?sig=1", "/b", "http://h/a"},  // not a URL: no origin to share
      {"http://h/a?sig=1#frag", "http://H:80/b?x", "http://h/a?sig=1"},
      {"http://user:pw@h/a?sig=1", "http://h/b", "http://h/a?sig=1"},
      {"http://h/a?sig=1", "http://h:8080/b", "http://h/a"},
      {"http://h/a?sig=1", "https://h/b", "http://h/a"},
      {"https://h/a?sig=1", "https://h:443/b", "https://h/a?sig=1"},
      {"http://h/a?sig=1", "http://g/b", "http://h/a"},
      {"http://h/a?sig=1", "http://h.evil.org/b", "http://h/a"},
      {"http://127.0.0.1:81/a?s", "http://localhost:81/a", "http://127.0.0.1:81/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(RefererFor(c.from, c.to), c.referer) << c.from << " -> " << c.to;
}

TEST(OriginOf, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://H.Example.COM/a?q", "http://h.example.com:80"},
      {"https://h./a", "https://h:443"},
      {"http://[::1]:8080/", "http://::1:8080"},
      {"http://user:pw@h:81/", "http://h:81"},
      {"/relative", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(OriginOf(url), origin) << url;
}

}  // namespace
}  // namespace cdnlog::platform

namespace cdnlog::platform {
namespace {

TEST_F(TransferSetTest, AWindowOfBytesInFlightStartsTransfersAsOthersEnd) {
  // Eight transfers whose replies each take a while: without a window all
  // start at once, each on a connection of its own; with room for two
  // files' bytes, two run at a time, the later ones on the connections the
  // earlier ones left.
  for (const uint64_t window : {uint64_t{0}, uint64_t{2500}}) {
    SCOPED_TRACE(window);
    RawServer server(Files(100ms));
    TransferSettings settings = Fast();
    settings.windowBytes = window;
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
    if (window == 0) {
      EXPECT_EQ(server.mostOpen(), 8);
    } else {
      EXPECT_LE(server.mostOpen(), 2);
      // In the order added: each pair ends before the next pair's replies.
      for (int i = 2; i < 8; ++i) EXPECT_GE(sinks[i].repliedAt, sinks[i - 2].repliedAt) << i;
    }
  }
}

}  // namespace
}  // namespace cdnlog::platform
