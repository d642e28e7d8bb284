#include "support/raw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// More than any test opens at once; connections beyond it wait in the backlog.
constexpr size_t kMaxConnections = 512;
constexpr size_t kMaxHead = 65536;
// How long a closing connection waits for the client to hang up.
constexpr auto kDrainLimit = std::chrono::seconds(5);

}  // namespace

struct RawServer::Conn {
  enum class State { kReading, kWaiting, kSending, kDraining, kHanging };
  int fd = -1;
  State state = State::kReading;
  std::string in;
  std::string out;
  size_t sent = 0;
  RawReply::Then then = RawReply::Then::kClose;
  std::chrono::milliseconds trickle{0};
  size_t trickleFrom = 0;
  std::string repeat;
  Clock::time_point sendAt;  // while waiting: when the reply leaves; while trickling: the next byte
  Clock::time_point drainUntil;
  ~Conn() {
    if (fd >= 0) close(fd);
  }
};

RawServer::RawServer(Handler handler)
    : RawServer([handler = std::move(handler)](const std::string& head) {
        return RawReply{handler(head)};
      }) {}

RawServer::RawServer(ReplyHandler handler, int port) : handler_(std::move(handler)) {
  listenOn("127.0.0.1", port);
  thread_ = std::thread([this] { run(); });
}

RawServer::RawServer(ReplyHandler handler, const std::vector<std::string>& addresses)
    : handler_(std::move(handler)) {
  // The first address picks the port; the others take the same.
  for (const std::string& address : addresses) listenOn(address, port_);
  thread_ = std::thread([this] { run(); });
}

void RawServer::listenOn(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      (ntohl(a.sin_addr.s_addr) >> 24) != 127 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "raw server: cannot listen on " << address << ":" << port;
  }
  port_ = ntohs(a.sin_port);
  listeners_.push_back(fd);
}

RawServer::~RawServer() {
  stop_ = true;
  thread_.join();
  for (int fd : listeners_) close(fd);
}

std::vector<std::string> RawServer::heads() const {
  std::lock_guard<std::mutex> l(mu_);
  return heads_;
}

int RawServer::connections() const {
  std::lock_guard<std::mutex> l(mu_);
  return connections_;
}

int RawServer::mostOpen() const {
  std::lock_guard<std::mutex> l(mu_);
  return mostOpen_;
}

void RawServer::run() {
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<pollfd> fds;
  char buf[16384];
  // The shared link: bytes it may send now, refilled at its rate, at most a
  // tenth of a second's worth banked; and where the last round began, so
  // that each reply in turn gets the odd byte.
  double tokens = 0;
  auto refilled = Clock::now();
  size_t turn = 0;
  while (!stop_) {
    const uint64_t rate = rate_;
    {
      const auto t = Clock::now();
      const double secs = std::chrono::duration<double>(t - refilled).count();
      refilled = t;
      tokens = rate == 0 ? 0 : std::min(tokens + secs * static_cast<double>(rate),
                                        std::max(1.0, static_cast<double>(rate) / 10));
    }
    // What each connection waits for, and the nearest delayed reply.
    fds.clear();
    for (int fd : listeners_) {
      fds.push_back(pollfd{fd, static_cast<short>(conns.size() < kMaxConnections ? POLLIN : 0), 0});
    }
    const size_t first = listeners_.size();  // fds[first + i] is conns[i]'s
    int timeoutMs = 20;
    const auto now = Clock::now();
    for (const auto& c : conns) {
      short events = 0;
      switch (c->state) {
        case Conn::State::kReading:
        case Conn::State::kDraining:
        case Conn::State::kHanging:
          events = POLLIN;
          break;
        case Conn::State::kSending:
          if (rate > 0) {
            // The link sends in rounds, a few milliseconds apart.
            timeoutMs = std::min(timeoutMs, 5);
            break;
          }
          if (c->trickle.count() > 0 && c->sent >= c->trickleFrom && c->sendAt > now) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(c->sendAt - now).count();
            timeoutMs = std::clamp(static_cast<int>(left), 0, timeoutMs);
            break;
          }
          events = POLLOUT;
          break;
        case Conn::State::kWaiting: {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(c->sendAt - now).count();
          timeoutMs = std::clamp(static_cast<int>(left), 0, timeoutMs);
          break;
        }
      }
      fds.push_back(pollfd{c->fd, events, 0});
    }
    if (poll(fds.data(), fds.size(), timeoutMs) < 0) continue;

    std::vector<bool> done(conns.size(), false);
    // This round's even part of the link for each reply being sent.
    size_t sending = 0;
    for (const auto& c : conns) sending += c->state == Conn::State::kSending ? 1 : 0;
    const size_t part = sending == 0 ? 0 : static_cast<size_t>(tokens / static_cast<double>(sending));
    ++turn;
    for (size_t k = 0; k < conns.size(); ++k) {
      const size_t i = (k + turn) % conns.size();
      Conn& c = *conns[i];
      const short revents = fds[first + i].revents;
      if (c.state == Conn::State::kDraining || c.state == Conn::State::kHanging) {
        // Read and drop whatever comes, until the client hangs up.
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = read(c.fd, buf, sizeof buf);
          if (n == 0 || (n < 0 && errno != EAGAIN)) done[i] = true;
        }
        if (c.state == Conn::State::kDraining && Clock::now() >= c.drainUntil) done[i] = true;
        continue;
      }
      if (c.state == Conn::State::kReading && (revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = read(c.fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          done[i] = true;
          continue;
        }
        if (n > 0) c.in.append(buf, static_cast<size_t>(n));
      }
      if (c.state == Conn::State::kReading) {
        const size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (c.in.size() > kMaxHead) done[i] = true;
          continue;
        }
        const std::string head = c.in.substr(0, end + 4);
        c.in.erase(0, end + 4);
        {
          std::lock_guard<std::mutex> l(mu_);
          heads_.push_back(head);
        }
        RawReply reply = handler_(head);
        c.out = std::move(reply.bytes);
        c.sent = 0;
        c.then = reply.then;
        c.trickle = reply.trickle;
        c.trickleFrom = reply.trickleFrom;
        c.repeat = std::move(reply.repeat);
        c.sendAt = Clock::now() + reply.delay;
        c.state = Conn::State::kWaiting;
      }
      if (c.state == Conn::State::kWaiting && Clock::now() >= c.sendAt) {
        c.state = Conn::State::kSending;
      }
      if (c.state == Conn::State::kSending) {
        errno = 0;
        // Under a rate, this reply's part of the round, or the odd byte.
        size_t allowance = std::numeric_limits<size_t>::max();
        if (rate > 0) {
          allowance = static_cast<size_t>(std::min(tokens, static_cast<double>(std::max<size_t>(part, 1))));
        }
        for (;;) {
          if (c.sent == c.out.size() && !c.repeat.empty()) {
            c.out = c.repeat;  // an endless body: the same bytes again
            c.sent = 0;
          }
          if (c.sent == c.out.size()) break;
          if (allowance == 0) {
            errno = EAGAIN;
            break;
          }
          size_t size = c.out.size() - c.sent;
          if (c.trickle.count() > 0) {
            if (c.sent < c.trickleFrom) {
              size = c.trickleFrom - c.sent;
            } else if (Clock::now() < c.sendAt) {
              errno = EAGAIN;
              break;
            } else {
              size = 1;
              c.sendAt = Clock::now() + c.trickle;
            }
          }
          size = std::min(size, allowance);
          const ssize_t n = send(c.fd, c.out.data() + c.sent, size, MSG_NOSIGNAL);
          if (n <= 0) break;
          c.sent += static_cast<size_t>(n);
          if (rate > 0) {
            allowance -= static_cast<size_t>(n);
            tokens -= static_cast<double>(n);
          }
        }
        if (c.sent < c.out.size()) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) done[i] = true;
          continue;
        }
        switch (c.then) {
          case RawReply::Then::kClose:
            // Half-close, then wait for the client to hang up, so that nothing
            // it has not read yet is lost to a reset.
            shutdown(c.fd, SHUT_WR);
            c.state = Conn::State::kDraining;
            c.drainUntil = Clock::now() + kDrainLimit;
            break;
          case RawReply::Then::kKeepOpen:
            c.state = Conn::State::kReading;
            break;
          case RawReply::Then::kHang:
            c.state = Conn::State::kHanging;
            break;
        }
      }
    }
    size_t kept = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!done[i]) conns[kept++] = std::move(conns[i]);
    }
    conns.resize(kept);

    // New connections last, so that one closed meanwhile is not counted as
    // open beside its successor.
    for (size_t l = 0; l < first; ++l) {
      if (!(fds[l].revents & POLLIN)) continue;
      for (int c; conns.size() < kMaxConnections &&
                  (c = accept4(listeners_[l], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        auto conn = std::make_unique<Conn>();
        conn->fd = c;
        conns.push_back(std::move(conn));
        std::lock_guard<std::mutex> lock(mu_);
        ++connections_;
        mostOpen_ = std::max(mostOpen_, static_cast<int>(conns.size()));
      }
    }
  }
}

}  // namespace testing_support
