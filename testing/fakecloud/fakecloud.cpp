// The server behind fakecloud.h, on cpp-httplib.
//
// Every request goes through one pre-routing handler instead of httplib's
// routes, for two reasons. httplib matches routes against its decoded
// req.path, which for an absolute-form target ("GET http://host/x") holds the
// scheme and host too, so proxied requests would never match; and the API's
// query must be read from the raw target, as the signature covers the exact
// values, which httplib's own parsing would alter ("+" becomes a space).
//
// The server owns its sockets: it listens, accepts, and serves each
// connection on a thread of its own, through a Connection that httplib reads the
// requests from and writes the replies to, and closes it; httplib's own
// accept loop is not used. So a connection is counted from its accept to its
// close, and a fault that drops a connection without a reply acts on the
// socket of the connection it is handling, which only its thread uses. It
// also keeps ThreadSanitizer's view of descriptors whole: the library is not
// instrumented and its socket calls go unseen (see tsan_suppressions.cpp), so
// our code acting on a socket that the library closes would leave a stale
// access on that descriptor number, reported against the next user of it.
//
// Bodies always go out through a sized content provider, never set_content:
// httplib gzips a text or JSON body by itself whenever the client accepts
// gzip, and a test must control exactly what is sent. The provider is also
// how a body is cut short: returning false after K bytes makes httplib close
// the connection though it announced the full Content-Length.
#include "fakecloud/fakecloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cloud/api/sign.h"

namespace fakecloud {

namespace {

namespace fs = std::filesystem;
using Handled = httplib::Server::HandlerResponse;

constexpr char kLoopback[] = "127.0.0.1";
// A day of many files connects all at once; every connection gets a thread.
// Twice what a client may open to one host, so that the server is never what
// limits a client's connections, and an idle one left over (the API call's)
// does not hold up the others.
constexpr size_t kWorkerThreads = 128;
// Requests served on one kept-alive connection before the server closes it,
// as a common web server's default; httplib's own (5) would make a client
// that reuses connections open one for every fifth file.
constexpr size_t kKeepAliveRequests = 1000;
// A client may open dozens of connections at once; none of them is refused.
constexpr int kListenBacklog = 1024;
constexpr size_t kChunk = 64 * 1024;

// Counts connections from their accept to their close.
class ConnectionTally {
 public:
  void Opened() {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.accepted;
    counts_.mostOpen = std::max(counts_.mostOpen, ++counts_.open);
  }
  void Closed() {
    std::lock_guard<std::mutex> lock(mu_);
    --counts_.open;
  }
  ConnectionCounts Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.accepted = 0;
    counts_.mostOpen = counts_.open;
  }

 private:
  mutable std::mutex mu_;
  ConnectionCounts counts_;
};

// How a request's connection ends when a fault drops it.
enum class Drop { kNone, kClose, kReset };

// Milliseconds from a timeout given as seconds and microseconds.
int toMs(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// One accepted connection, owned from accept to close; httplib reads the
// requests and writes the replies through it. Reads are buffered (httplib
// reads a head one byte at a time) and kept across the requests of the
// connection. Every wait is bounded by its timeout; a wait for the client's
// bytes also ends when `stopFd` becomes readable (the server stops). A write
// does not watch for the stop: httplib ends a body between two of its chunks
// once the server stops (see HttpServer::SetListeningSocket).
class Connection : public httplib::Stream {
 public:
  Connection(int fd, int stopFd, int readTimeoutMs, int writeTimeoutMs)
      : fd_(fd), stopFd_(stopFd), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {}
  ~Connection() override {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits up to `ms` for the next request's first byte, or the client's
  // close (which the request's read then finds); false on timeout or stop.
  bool awaitRequest(int ms) const { return buffered() || awaitSocket(POLLIN, ms, true); }

  // Ends the connection before a byte of reply: a FIN, or an RST (a TCP
  // socket "connected" to AF_UNSPEC is reset on the spot). What httplib then
  // writes fails, and the connection is closed as usual.
  void drop(Drop how) {
    if (how == Drop::kReset) {
      sockaddr unspec{};
      unspec.sa_family = AF_UNSPEC;
      ::connect(fd_, &unspec, sizeof unspec);
    } else if (how == Drop::kClose) {
      ::shutdown(fd_, SHUT_RDWR);
    }
  }

  bool is_readable() const override { return buffered() || awaitSocket(POLLIN, readTimeoutMs_, true); }

  bool is_writable() const override {
    return awaitSocket(POLLOUT, writeTimeoutMs_, false) && clientStillThere();
  }

  // 0 at the end of the stream, -1 on a timeout, a stop or an error.
  ssize_t read(char* ptr, size_t size) override {
    while (!buffered()) {
      if (!awaitSocket(POLLIN, readTimeoutMs_, true)) return -1;
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n == 0) return 0;
      if (n < 0 && errno != EINTR && errno != EAGAIN) return -1;
      begin_ = 0;
      end_ = static_cast<size_t>(std::max<ssize_t>(n, 0));
    }
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buf_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  // Writes what the socket takes once it takes anything (httplib writes
  // again for the rest); -1 on a timeout, an error, or a client gone.
  ssize_t write(const char* ptr, size_t size) override {
    while (true) {
      if (!is_writable()) return -1;
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  int socket() const override { return fd_; }

 private:
  bool buffered() const { return begin_ < end_; }

  // Waits up to `ms` until the socket has `events` (or an error or hang-up,
  // which the next call then meets); with `untilStop`, gives up when the
  // server stops.
  bool awaitSocket(short events, int ms, bool untilStop) const {
    pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      const int n = ::poll(fds, untilStop ? 2 : 1, static_cast<int>(std::max<long long>(left, 0)));
      if (n > 0) return untilStop && fds[1].revents != 0 ? false : fds[0].revents != 0;
      if (n == 0 || errno != EINTR) return false;
    }
  }

  // False once the client has closed its side (or the connection broke):
  // a reply to it would only be lost. Bytes of a next request keep it.
  bool clientStillThere() const {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0) return true;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  template <typename NameOf>
  void address(NameOf nameOf, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = -1;
    if (nameOf(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
      ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      port = ntohs(in.sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      port = ntohs(in6.sin6_port);
    }
    ip = text;
  }

  const int fd_;
  const int stopFd_;
  const int readTimeoutMs_;
  const int writeTimeoutMs_;
  std::array<char, 4096> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The connection whose request this thread is handling: the handler runs on
// the thread that serves the connection, inside HttpServer::Serve.
thread_local Connection* tServing = nullptr;

// httplib's request parsing, routing and reply writing, driven over a
// Connection; its own accept loop, threads and sockets are not used.
class HttpServer : public httplib::Server {
 public:
  // Serves requests on `conn` as httplib's own loop would: until the client
  // closes, a request asks to close, the keep-alive count is served, none
  // comes within the keep-alive timeout, or the server stops.
  void Serve(Connection& conn) {
    tServing = &conn;
    for (size_t left = keep_alive_max_count_;
         left > 0 && conn.awaitRequest(toMs(keep_alive_timeout_sec_, 0)); --left) {
      bool closed = false;
      if (!process_request(conn, left == 1, closed, nullptr) || closed) break;
    }
    tServing = nullptr;
  }
  // httplib stops a reply's body short once its listening socket is gone
  // (-1): set while serving, and back to -1 at a stop.
  void SetListeningSocket(int fd) { svr_sock_ = fd; }
  int readTimeoutMs() const { return toMs(read_timeout_sec_, read_timeout_usec_); }
  int writeTimeoutMs() const { return toMs(write_timeout_sec_, write_timeout_usec_); }
};

// Ends the connection of the request this thread is handling, before httplib
// writes its reply.
void dropConnection(Drop drop) {
  if (tServing != nullptr) tServing->drop(drop);
}

// Runs each job on a thread of its own while fewer than `most` run, else on
// the next thread to come free. Threads are made as connections come, not
// up front: a hundred threads take seconds to start under ThreadSanitizer on
// a busy machine, and a client's first request would wait for all of them.
class ServingThreads {
 public:
  explicit ServingThreads(size_t most) : most_(most) {}
  ~ServingThreads() { JoinAll(); }
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;

  void Run(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    // Idle threads already woken for earlier jobs are still counted idle
    // until they take them: a new thread is due when jobs outnumber them.
    if (jobs_.size() > idle_ && threads_.size() < most_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  // Lets the jobs queued so far run, then waits for every thread.
  void JoinAll() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [this] { return !jobs_.empty() || closing_; });
      --idle_;
      if (jobs_.empty()) return;  // closing, nothing left
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t most_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;  // only the owner's thread reads it unlocked, in JoinAll
  size_t idle_ = 0;
  bool closing_ = false;
};

struct ForcedReply {
  int status;
  std::string body;
  std::string contentType;
  std::string retryAfter;  // sent as Retry-After when not empty
};

struct FileKnobs {
  int delayMs = 0;
  std::optional<size_t> dropAfter;
  bool gzipEncoding = false;
  std::optional<ForcedReply> reply;
  int redirects = 0;
  int redirectStatus = 302;
};

// An owned file descriptor, shared by the content provider of one reply.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string gzipCompress(const std::string& in) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Sends `body` as it is, with an exact Content-Length; with `dropAfter`, only
// that many bytes of it before the connection is closed.
void setBody(httplib::Response& res, std::string body, const std::string& contentType,
             std::optional<size_t> dropAfter = std::nullopt) {
  if (body.empty()) {
    // httplib adds "Content-Length: 0" itself to a reply without body or provider.
    if (!contentType.empty()) res.set_header("Content-Type", contentType);
    return;
  }
  auto shared = std::make_shared<const std::string>(std::move(body));
  const size_t limit = std::min(dropAfter.value_or(shared->size()), shared->size());
  res.set_content_provider(shared->size(), contentType,
                           [shared, limit](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= limit) return false;
                             const size_t n = std::min({length, limit - offset, kChunk});
                             return sink.write(shared->data() + offset, n);
                           });
}

// Streams an open file of `size` bytes, cut short after `dropAfter` bytes if set.
void setFileBody(httplib::Response& res, std::shared_ptr<Fd> fd, size_t size,
                 std::optional<size_t> dropAfter) {
  if (size == 0) {
    res.set_header("Content-Type", "application/octet-stream");
    return;
  }
  const size_t limit = std::min(dropAfter.value_or(size), size);
  res.set_content_provider(
      size, "application/octet-stream",
      [fd, limit](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset >= limit) return false;
        std::string buf(std::min({length, limit - offset, kChunk}), '\0');
        const ssize_t n = ::pread(fd->get(), buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n <= 0) return false;  // the file shrank or broke: cut the reply short
        return sink.write(buf.data(), static_cast<size_t>(n));
      });
}

// Streams an open file of `size` bytes as setFileBody does, but pauses after
// `bytes` of it: `pause(ms)` waits, and says false when the server stops (the
// reply is then cut short).
void setStalledFileBody(httplib::Response& res, std::shared_ptr<Fd> fd, size_t size, size_t bytes,
                        int ms, std::function<bool(int)> pause) {
  if (size == 0) {
    res.set_header("Content-Type", "application/octet-stream");
    return;
  }
  auto stalled = std::make_shared<bool>(bytes >= size);  // nothing to hold back: no pause
  res.set_content_provider(
      size, "application/octet-stream",
      [fd, bytes, ms, pause = std::move(pause), stalled](size_t offset, size_t length,
                                                         httplib::DataSink& sink) {
        if (offset >= bytes && !*stalled) {
          *stalled = true;
          if (!pause(ms)) return false;
        }
        const size_t upTo = *stalled ? length : std::min(length, bytes - offset);
        std::string buf(std::min(upTo, kChunk), '\0');
        const ssize_t n = ::pread(fd->get(), buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n <= 0) return false;
        return sink.write(buf.data(), static_cast<size_t>(n));
      });
}

void setPlain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  setBody(res, text + "\n", "text/plain; charset=utf-8");
}

std::string notFoundPage() {
  return "<html><head><title>404 Not Found</title></head>"
         "<body><h1>404 Not Found</h1></body></html>\n";
}

std::string requestId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (int group : {8, 4, 4, 4, 12}) {
    if (!id.empty()) id += '-';
    for (int i = 0; i < group; ++i) id += kHex[rng() & 0xF];
  }
  return id;
}

// Percent-encodes each "/"-separated segment, keeping the slashes.
std::string encodePath(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out += cdnlog::cloud::api::percentEncode(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Splits a raw path ("/a/b%2Fc") into decoded segments; nullopt when a
// segment is empty, "." or "..", or decodes to something holding "/" or NUL.
std::optional<std::vector<std::string>> safeSegments(const std::string& rawPath) {
  std::vector<std::string> segments;
  size_t start = 1;  // past the leading "/"
  while (start <= rawPath.size()) {
    size_t slash = rawPath.find('/', start);
    if (slash == std::string::npos) slash = rawPath.size();
    const std::string seg = PercentDecode(rawPath.substr(start, slash - start));
    if (seg.empty() || seg == "." || seg == ".." || seg.find('/') != std::string::npos ||
        seg.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    segments.push_back(seg);
    start = slash + 1;
  }
  return segments;
}

// root/rel with every symbolic link resolved, or nullopt when it does not
// exist or lies outside root. `rel` has no "." or ".." segment, but a link
// inside the tree may still lead out of it.
std::optional<fs::path> resolveInside(const std::string& root, const std::string& rel) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path file = fs::canonical(base / rel, ec);
  if (ec) return std::nullopt;
  auto baseIt = base.begin();
  for (auto it = file.begin(); baseIt != base.end(); ++it, ++baseIt) {
    if (it == file.end() || *it != *baseIt) return std::nullopt;
  }
  return file;
}

std::string join(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

// "http://host:port/path?q" (any letter case in the scheme) to "/path?q";
// nullopt for a target in origin form.
std::optional<std::string> originFormOf(const std::string& target) {
  static constexpr char kScheme[] = "http://";
  constexpr size_t kLen = sizeof kScheme - 1;
  if (target.size() < kLen || strncasecmp(target.c_str(), kScheme, kLen) != 0) {
    return std::nullopt;
  }
  const size_t rest = target.find_first_of("/?", kLen);
  if (rest == std::string::npos) return std::string("/");
  if (target[rest] == '?') return "/" + target.substr(rest);
  return target.substr(rest);
}

// Strips leading "/hop/N" segments (redirect hops) from a raw path, giving
// the path the hops lead to and the last hop number (0 without hops).
std::pair<std::string, int> stripHops(std::string rawPath) {
  int hop = 0;
  static constexpr char kHop[] = "/hop/";
  constexpr size_t kLen = sizeof kHop - 1;
  while (rawPath.compare(0, kLen, kHop) == 0) {
    size_t end = kLen;
    while (end < rawPath.size() && end - kLen < 9 && rawPath[end] >= '0' && rawPath[end] <= '9') {
      ++end;
    }
    if (end == kLen || (end < rawPath.size() && rawPath[end] != '/')) break;
    hop = std::stoi(rawPath.substr(kLen, end - kLen));
    rawPath = end < rawPath.size() ? rawPath.substr(end) : "/";
  }
  return {rawPath, hop};
}

std::string errorBody(const ApiError& err, const std::string& hostId) {
  const nlohmann::json j = {{"RequestId", requestId()},
                            {"HostId", hostId},
                            {"Code", err.code},
                            {"Message", err.message}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool isPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

std::string RecordedRequest::param(const std::string& name) const {
  for (const auto& [n, v] : query) {
    if (n == name) return v;
  }
  return "";
}

bool RecordedRequest::hasParam(const std::string& name) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& p) { return p.first == name; });
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

struct Server::Impl {
  explicit Impl(Options o)
      : opts(std::move(o)), gate(opts.root, opts.accessKeyId, opts.accessKeySecret) {}

  Handled handle(const httplib::Request& req, httplib::Response& res);
  // Sets `drop` when a fault drops the connection in place of the reply.
  void handleApi(const httplib::Request& req, httplib::Response& res, RecordedRequest& rec,
                 const std::string& rawQuery, Drop& drop);
  // Takes the first queued API fault that a call for `page` meets, if any.
  std::optional<ApiFault> takeApiFault(long page);
  // Returns the delay to wait before the reply goes out; sets `drop` when a
  // fault drops the connection in its place.
  int handleFile(const httplib::Request& req, httplib::Response& res, const std::string& rawPath,
                 const std::string& rawQuery, int hop, Drop& drop);
  // Takes the next transient fault of the file at `segments` (under the root), if any.
  std::optional<FileFault> takeFault(const std::vector<std::string>& segments);
  // The day's listing, or the page of it that `query` asks for.
  std::string listing(const std::string& domain, const std::string& day, const QueryPairs& query);
  std::string hostOf(const httplib::Request& req) const;
  std::string location(const httplib::Request& req, RedirectLocation mode,
                       const std::string& target) const;
  // Waits `ms`, or less when the server stops; says whether it still serves.
  bool waitFor(int ms);
  // Accepts connections until the server stops, each served on a thread of
  // its own (up to kWorkerThreads), and then waits for them.
  void acceptLoop();
  void serve(int fd);

  const Options opts;
  ApiGate gate;
  ConnectionTally tally;
  HttpServer http;
  int listenFd = -1;
  // Readable once the server stops (an eventfd, written once and never read),
  // which ends every wait for a client's bytes and the accept loop.
  int stopFd = -1;
  std::thread loop;
  int port = 0;
  bool started = false;  // Start and Stop come from the owner's thread
  bool stopped = false;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable stopCv;
  bool stopping = false;
  std::vector<RecordedRequest> records;
  std::function<void(const RecordedRequest&)> logger;
  std::deque<ForcedReply> apiReplies;
  bool apiGzip = false;
  int apiRedirectsLeft = 0;
  int apiRedirectStatus = 302;
  RedirectLocation apiRedirectLocation = RedirectLocation::kAbsolute;
  int apiPageSize = 0;
  std::deque<ApiFault> apiFaults;
  int hopCount = 0;
  std::map<std::string, FileKnobs> fileKnobs;
  // Per file, the faults still to meet, each with the requests it has left.
  std::map<std::string, std::deque<std::pair<FileFault, int>>> fileFaults;
  bool proxyMode = false;
  std::string logHost;
};

std::string Server::Impl::hostOf(const httplib::Request& req) const {
  const std::string host = req.get_header_value("Host");
  return host.empty() ? std::string(kLoopback) + ":" + std::to_string(port) : host;
}

std::string Server::Impl::location(const httplib::Request& req, RedirectLocation mode,
                                   const std::string& target) const {
  return mode == RedirectLocation::kAbsolute ? "http://" + hostOf(req) + target : target;
}

bool Server::Impl::waitFor(int ms) {
  std::unique_lock<std::mutex> lock(mu);
  return !stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

void Server::Impl::acceptLoop() {
  ServingThreads serving(kWorkerThreads);
  pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the connection waits in the backlog meanwhile.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      continue;  // else gone before it was taken (EAGAIN, ECONNABORTED, ...)
    }
    tally.Opened();
    serving.Run([this, fd] {
      serve(fd);
      tally.Closed();
    });
  }
  serving.JoinAll();  // each connection still queued sees the stop and closes
}

void Server::Impl::serve(int fd) {
  Connection conn(fd, stopFd, http.readTimeoutMs(), http.writeTimeoutMs());
  http.Serve(conn);
}

Handled Server::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  for (const auto& [name, value] : req.headers) {
    if (!isPseudoHeader(name)) rec.headers.emplace_back(name, value);
  }
  const auto absolute = originFormOf(req.target);
  rec.viaProxy = absolute.has_value();
  const std::string origin = absolute.value_or(req.target);
  const size_t qmark = origin.find('?');
  const std::string rawPath = origin.substr(0, qmark);
  const std::string rawQuery = qmark == std::string::npos ? "" : origin.substr(qmark + 1);
  rec.path = PercentDecode(rawPath);
  rec.query = ParseQuery(rawQuery);

  bool proxyAllowed;
  {
    std::lock_guard<std::mutex> lock(mu);
    proxyAllowed = proxyMode;
  }
  const auto [path, hop] = stripHops(rawPath);
  int delayMs = 0;
  Drop drop = Drop::kNone;
  if (rec.viaProxy && !proxyAllowed) {
    setPlain(res, 400, "absolute-form request targets are served in proxy mode only");
  } else if (req.method != "GET") {
    setPlain(res, 405, "only GET is served here");
    res.set_header("Allow", "GET");
  } else if (path == "/") {
    handleApi(req, res, rec, rawQuery, drop);
  } else if (path.compare(0, 6, "/logs/") == 0) {
    delayMs = handleFile(req, res, path, rawQuery, hop, drop);
  } else {
    res.status = 404;
    setBody(res, notFoundPage(), "text/html");
  }
  rec.status = drop == Drop::kNone ? res.status : 0;

  std::function<void(const RecordedRequest&)> log;
  {
    std::lock_guard<std::mutex> lock(mu);
    records.push_back(rec);
    log = logger;
  }
  if (log) log(rec);
  if (delayMs > 0) waitFor(delayMs);
  if (drop != Drop::kNone) dropConnection(drop);
  return Handled::Handled;
}

std::optional<ApiFault> Server::Impl::takeApiFault(long page) {
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = apiFaults.begin(); it != apiFaults.end(); ++it) {
    if (it->page == 0 || it->page == page) {
      ApiFault taken = std::move(*it);
      apiFaults.erase(it);
      return taken;
    }
  }
  return std::nullopt;
}

void Server::Impl::handleApi(const httplib::Request& req, httplib::Response& res,
                             RecordedRequest& rec, const std::string& rawQuery, Drop& drop) {
  rec.isApi = true;
  enum { kAnswer, kRedirect, kForced } kind = kAnswer;
  ForcedReply forced;
  std::optional<ApiFault> fault;
  bool gzip;
  int redirectStatus = 302;
  RedirectLocation redirectLocation = RedirectLocation::kAbsolute;
  int hopNumber = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    gzip = apiGzip;
    if (apiRedirectsLeft > 0) {
      --apiRedirectsLeft;
      kind = kRedirect;
      redirectStatus = apiRedirectStatus;
      redirectLocation = apiRedirectLocation;
      hopNumber = ++hopCount;
    } else if (!apiReplies.empty()) {
      kind = kForced;
      forced = std::move(apiReplies.front());
      apiReplies.pop_front();
    }
  }
  if (kind == kAnswer) {
    // A page number that does not read meets no page's fault.
    fault = takeApiFault(PageParam(rec.query, "PageNumber", 1, std::numeric_limits<long>::max()).value_or(-1));
    if (fault && fault->kind != ApiFault::Kind::kCutBody) {
      kind = kForced;
      forced = {fault->status, fault->body, "application/json", fault->retryAfter};
    }
  }

  const auto err = gate.Check(rec.query, std::time(nullptr), kind == kAnswer);
  rec.verdict = err ? err->code : "";

  const std::optional<size_t> cutAfter =
      fault && fault->kind == ApiFault::Kind::kCutBody ? std::optional<size_t>(fault->bytes) : std::nullopt;
  auto send = [&](int status, std::string body, const std::string& contentType) {
    res.status = status;
    if (gzip && !body.empty()) {
      body = gzipCompress(body);
      res.set_header("Content-Encoding", "gzip");
    }
    setBody(res, std::move(body), contentType, cutAfter);
  };

  switch (kind) {
    case kRedirect: {
      res.status = redirectStatus;
      if (redirectLocation != RedirectLocation::kNone) {
        const std::string target = "/hop/" + std::to_string(hopNumber) + "/" +
                                   (rawQuery.empty() ? "" : "?" + rawQuery);
        res.set_header("Location", location(req, redirectLocation, target));
      }
      return;
    }
    case kForced:
      if (fault && fault->kind == ApiFault::Kind::kNoReply) {
        drop = Drop::kClose;
        return;
      }
      if (!forced.retryAfter.empty()) res.set_header("Retry-After", forced.retryAfter);
      send(forced.status, std::move(forced.body), forced.contentType);
      return;
    case kAnswer:
      if (err) {
        send(err->status, errorBody(*err, hostOf(req)), "application/json");
      } else {
        send(200, listing(rec.param("DomainName"), rec.param("LogDay"), rec.query), "application/json");
      }
      return;
  }
}

std::string Server::Impl::listing(const std::string& domain, const std::string& day,
                                  const QueryPairs& query) {
  struct Entry {
    std::string rel;
    uintmax_t size;
    std::time_t mtime;
  };
  std::vector<Entry> entries;
  const std::string dayDir = gate.DayDir(domain, day);
  std::error_code ec;
  if (fs::is_directory(dayDir, ec)) {
    for (auto it = fs::recursive_directory_iterator(
             dayDir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      entries.push_back({it->path().lexically_relative(dayDir).generic_string(),
                         static_cast<uintmax_t>(st.st_size), st.st_mtime});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.rel < b.rel; });

  std::string host;
  int defaultPageSize;
  {
    std::lock_guard<std::mutex> lock(mu);
    host = logHost.empty() ? std::string(kLoopback) + ":" + std::to_string(port) : logHost;
    defaultPageSize = apiPageSize;
  }
  // The page the call asks for (its parameters passed the gate's checks).
  const long pageSize = PageParam(query, "PageSize", defaultPageSize, ApiGate::kMaxPageSize).value_or(0);
  const long pageNumber = PageParam(query, "PageNumber", 1, std::numeric_limits<long>::max()).value_or(1);
  const size_t total = entries.size();
  if (pageSize > 0) {
    const size_t from = std::min(total, static_cast<size_t>(pageNumber - 1) * static_cast<size_t>(pageSize));
    const size_t to = std::min(total, from + static_cast<size_t>(pageSize));
    entries = std::vector<Entry>(entries.begin() + static_cast<ptrdiff_t>(from),
                                 entries.begin() + static_cast<ptrdiff_t>(to));
  }
  const std::string base = host + "/logs/" + cdnlog::cloud::api::percentEncode(domain) + "/" +
                           cdnlog::cloud::api::percentEncode(day) + "/";
  nlohmann::json details = nlohmann::json::array();
  for (const auto& e : entries) {
    // Each file holds up to an hour of traffic, ending when it was written.
    details.push_back({{"EndTime", UtcTimeStamp(e.mtime)},
                       {"LogName", e.rel},
                       {"LogPath", base + encodePath(e.rel)},
                       {"LogSize", e.size},
                       {"StartTime", UtcTimeStamp(e.mtime - 3600)}});
  }
  nlohmann::json body = {
      {"DomainLogModel",
       {{"DomainLogDetails", {{"DomainLogDetail", details}}}, {"DomainName", domain}}},
      {"RequestId", requestId()}};
  if (pageSize > 0) {
    body["PageNumber"] = pageNumber;
    body["PageSize"] = pageSize;
    body["TotalCount"] = total;
  }
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<FileFault> Server::Impl::takeFault(const std::vector<std::string>& segments) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = fileFaults.find(join(segments, 0));
  if ((it == fileFaults.end() || it->second.empty()) && segments.size() > 2) {
    it = fileFaults.find(join(segments, 2));
  }
  if (it == fileFaults.end() || it->second.empty()) return std::nullopt;
  auto& [fault, left] = it->second.front();
  FileFault taken = fault;
  if (--left == 0) it->second.pop_front();
  return taken;
}

int Server::Impl::handleFile(const httplib::Request& req, httplib::Response& res,
                             const std::string& rawPath, const std::string& rawQuery, int hop,
                             Drop& drop) {
  const auto segments = safeSegments(rawPath.substr(5));  // past "/logs"
  if (!segments) {
    res.status = 404;
    setBody(res, notFoundPage(), "text/html");
    return 0;
  }
  const std::string underRoot = join(*segments, 0);
  FileKnobs knobs;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = fileKnobs.find(underRoot);
    if (it == fileKnobs.end() && segments->size() > 2) it = fileKnobs.find(join(*segments, 2));
    if (it != fileKnobs.end()) knobs = it->second;
  }

  if (hop < knobs.redirects) {
    res.status = knobs.redirectStatus;
    const std::string target = "/hop/" + std::to_string(hop + 1) + rawPath +
                               (rawQuery.empty() ? "" : "?" + rawQuery);
    res.set_header("Location", location(req, RedirectLocation::kAbsolute, target));
    return 0;
  }
  const std::optional<FileFault> fault = takeFault(*segments);
  if (fault) {
    switch (fault->kind) {
      case FileFault::Kind::kStatus:
        res.status = fault->status;
        if (!fault->retryAfter.empty()) res.set_header("Retry-After", fault->retryAfter);
        setBody(res, "<html><body><h1>" + std::to_string(fault->status) + "</h1></body></html>\n",
                "text/html");
        return knobs.delayMs;
      case FileFault::Kind::kNoReply:
      case FileFault::Kind::kReset:
        drop = fault->kind == FileFault::Kind::kReset ? Drop::kReset : Drop::kClose;
        return knobs.delayMs;
      case FileFault::Kind::kCutBody:
      case FileFault::Kind::kStall:
        break;  // the file's bytes, below
    }
  } else if (knobs.reply) {
    res.status = knobs.reply->status;
    setBody(res, knobs.reply->body, knobs.reply->contentType);
    return knobs.delayMs;
  }

  const auto file = resolveInside(opts.root, underRoot);
  const int fd = file ? ::open(file->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  auto owned = std::make_shared<Fd>(fd);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    res.status = 404;
    setBody(res, notFoundPage(), "text/html");
    return knobs.delayMs;
  }
  res.status = 200;
  if (knobs.gzipEncoding) res.set_header("Content-Encoding", "gzip");
  const auto size = static_cast<size_t>(st.st_size);
  if (fault && fault->kind == FileFault::Kind::kStall) {
    setStalledFileBody(res, owned, size, fault->bytes, fault->stallMs,
                       [this](int ms) { return waitFor(ms); });
  } else {
    setFileBody(res, owned, size, fault ? std::optional<size_t>(fault->bytes) : knobs.dropAfter);
  }
  return knobs.delayMs;
}

Server::Server(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Server::~Server() { Stop(); }

cdnlog::MaybeError Server::Start() {
  Impl& s = *impl_;
  if (s.started) return cdnlog::Error("fakecloud: already started");
  std::error_code ec;
  if (!fs::is_directory(s.opts.root, ec)) {
    return cdnlog::Error("fakecloud: root " + s.opts.root + " is not a directory");
  }
  // Idle keep-alive connections hold a worker; a short timeout also keeps Stop quick.
  s.http.set_keep_alive_timeout(1);
  s.http.set_keep_alive_max_count(kKeepAliveRequests);
  s.http.set_pre_routing_handler(
      [&s](const httplib::Request& req, httplib::Response& res) { return s.handle(req, res); });

  const std::string cannot =
      "fakecloud: cannot listen on " + std::string(kLoopback) + ":" + std::to_string(s.opts.port);
  s.stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (s.stopFd < 0) return cdnlog::Error(cannot + ": " + std::strerror(errno));
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(s.opts.port));
  socklen_t len = sizeof addr;
  const int one = 1;
  if (s.listenFd < 0 ||
      ::setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listenFd, kListenBacklog) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    if (s.listenFd >= 0) ::close(s.listenFd);
    ::close(s.stopFd);
    s.listenFd = s.stopFd = -1;
    return cdnlog::Error(cannot + ": " + std::strerror(err));
  }
  s.port = ntohs(addr.sin_port);
  s.http.SetListeningSocket(s.listenFd);
  s.started = true;
  s.loop = std::thread([&s] { s.acceptLoop(); });
  return std::nullopt;
}

void Server::Stop() {
  Impl& s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
  }
  s.stopCv.notify_all();
  s.http.SetListeningSocket(-1);
  const uint64_t one = 1;
  while (::write(s.stopFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  s.loop.join();         // and with it every serving thread
  ::close(s.listenFd);  // connections still in its backlog are reset
  ::close(s.stopFd);
}

int Server::port() const { return impl_->port; }
std::string Server::host() const { return kLoopback; }
std::string Server::hostPort() const { return host() + ":" + std::to_string(port()); }

std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->records;
}

std::vector<RecordedRequest> Server::apiRequests() const {
  std::vector<RecordedRequest> out;
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::copy_if(impl_->records.begin(), impl_->records.end(), std::back_inserter(out),
               [](const RecordedRequest& r) { return r.isApi; });
  return out;
}

void Server::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->records.clear();
}

std::vector<RecordedRequest> Server::fileRequests(const std::string& file) const {
  std::vector<RecordedRequest> out;
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const RecordedRequest& r : impl_->records) {
    // "/logs/<domain>/<day>/<name>" once the hops are off: the file by its
    // path under the root, or by its name under the day.
    const std::string path = stripHops(r.path).first;
    if (r.isApi || path.compare(0, 6, "/logs/") != 0) continue;
    const std::string underRoot = path.substr(6);
    const size_t domainEnd = underRoot.find('/');
    const size_t dayEnd =
        domainEnd == std::string::npos ? domainEnd : underRoot.find('/', domainEnd + 1);
    if (underRoot == file || (dayEnd != std::string::npos && underRoot.substr(dayEnd + 1) == file)) {
      out.push_back(r);
    }
  }
  return out;
}

ConnectionCounts Server::connections() const { return impl_->tally.Get(); }

void Server::ClearConnectionCounts() { impl_->tally.Clear(); }

void Server::SetRequestLogger(std::function<void(const RecordedRequest&)> logger) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->logger = std::move(logger);
}

void Server::PushApiReply(int status, std::string body, std::string contentType) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->apiReplies.push_back({status, std::move(body), std::move(contentType), ""});
}

void Server::SetApiGzip(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->apiGzip = on;
}

void Server::SetApiRedirects(int hops, int status, RedirectLocation location) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->apiRedirectsLeft = hops;
  impl_->apiRedirectStatus = status;
  impl_->apiRedirectLocation = location;
}

void Server::SetFileDelay(const std::string& file, int ms) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fileKnobs[file].delayMs = ms;
}

void Server::SetFileDropAfter(const std::string& file, size_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fileKnobs[file].dropAfter = bytes;
}

void Server::SetFileGzipEncoding(const std::string& file, bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fileKnobs[file].gzipEncoding = on;
}

void Server::SetFileReply(const std::string& file, int status, std::string body,
                          std::string contentType) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fileKnobs[file].reply = ForcedReply{status, std::move(body), std::move(contentType), ""};
}

void Server::SetFileRedirects(const std::string& file, int hops, int status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fileKnobs[file].redirects = hops;
  impl_->fileKnobs[file].redirectStatus = status;
}

void Server::SetApiPageSize(int size) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->apiPageSize = std::max(size, 0);
}

void Server::PushApiFault(ApiFault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->apiFaults.push_back(std::move(fault));
}

ApiFault ApiFault::Status(int status, std::string body, std::string retryAfter) {
  ApiFault f;
  f.kind = Kind::kStatus;
  f.status = status;
  f.body = std::move(body);
  f.retryAfter = std::move(retryAfter);
  return f;
}

ApiFault ApiFault::ErrorRecord(int status, const std::string& code, const std::string& message,
                               std::string retryAfter) {
  return Status(status, errorBody({status, code, message}, kLoopback), std::move(retryAfter));
}

ApiFault ApiFault::NoReply() {
  ApiFault f;
  f.kind = Kind::kNoReply;
  return f;
}

ApiFault ApiFault::CutBody(size_t bytes) {
  ApiFault f;
  f.kind = Kind::kCutBody;
  f.bytes = bytes;
  return f;
}

ApiFault ApiFault::OnPage(int n) const {
  ApiFault f = *this;
  f.page = n;
  return f;
}

void Server::PushFileFault(const std::string& file, FileFault fault, int times) {
  if (times <= 0) return;
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fileFaults[file].emplace_back(std::move(fault), times);
}

FileFault FileFault::Status(int status, std::string retryAfter) {
  FileFault f;
  f.kind = Kind::kStatus;
  f.status = status;
  f.retryAfter = std::move(retryAfter);
  return f;
}

FileFault FileFault::NoReply() {
  FileFault f;
  f.kind = Kind::kNoReply;
  return f;
}

FileFault FileFault::Reset() {
  FileFault f;
  f.kind = Kind::kReset;
  return f;
}

FileFault FileFault::CutBody(size_t bytes) {
  FileFault f;
  f.kind = Kind::kCutBody;
  f.bytes = bytes;
  return f;
}

FileFault FileFault::Stall(size_t bytes, int ms) {
  FileFault f;
  f.kind = Kind::kStall;
  f.bytes = bytes;
  f.stallMs = ms;
  return f;
}

void Server::SetProxyMode(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->proxyMode = on;
}

void Server::SetLogHost(std::string host) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->logHost = std::move(host);
}

}  // namespace fakecloud
