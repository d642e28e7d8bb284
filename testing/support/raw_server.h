// A server on 127.0.0.1 (or other loopback addresses) that answers each
// request head with the bytes its handler makes from it. For replies no real server sends: malformed heads,
// bodies cut short, replies that stall. Also records every head, so tests see
// the exact request bytes, and counts connections, so tests see how a client
// spreads its requests over them.
//
// One thread serves every connection at once (a poll loop). By default a
// connection is closed after its reply; a reply may instead keep it open for
// the next request (keep-alive) or leave it hanging. Stopped and joined by
// the destructor, which closes whatever is still open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct RawReply {
  enum class Then {
    kClose,     // half-close, then close once the client has hung up
    kKeepOpen,  // read the next request on the same connection
    kHang,      // send nothing more and read nothing, until the client hangs up
  };
  std::string bytes;
  Then then = Then::kClose;
  std::chrono::milliseconds delay{0};  // the reply leaves this long after the head arrived
  // With a trickle, the bytes after the first `trickleFrom` leave one at a
  // time, each this long after the one before (a slow server).
  std::chrono::milliseconds trickle{0};
  size_t trickleFrom = 0;
  // Not empty: once `bytes` are sent, these bytes follow again and again,
  // until the client hangs up (a body without end).
  std::string repeat = {};
};

class RawServer {
 public:
  using Handler = std::function<std::string(const std::string& head)>;
  using ReplyHandler = std::function<RawReply(const std::string& head)>;

  // Answers each request with the handler's bytes, then closes the connection.
  explicit RawServer(Handler handler);
  // Answers every connection with `reply`, then closes it.
  explicit RawServer(const std::string& reply)
      : RawServer([reply](const std::string&) { return reply; }) {}
  // Listens on `port` (0: any free one).
  explicit RawServer(ReplyHandler handler, int port = 0);
  // Listens on one port on each of these loopback addresses ("127.0.0.2").
  RawServer(ReplyHandler handler, const std::vector<std::string>& addresses);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  std::string urlOn(const std::string& address, const std::string& pathAndQuery) const {
    return "http://" + address + ":" + std::to_string(port_) + pathAndQuery;
  }
  int port() const { return port_; }
  // From now on every connection's reply bytes share one link of this many
  // bytes a second (0: no limit), handed out evenly among the replies being
  // sent, as a router's fair queue does: a slow link that many downloads
  // share.
  void LimitRate(uint64_t bytesPerSecond) { rate_ = bytesPerSecond; }
  std::vector<std::string> heads() const;
  // Connections accepted in all, and the most that were open at once.
  int connections() const;
  int mostOpen() const;

 private:
  struct Conn;
  void listenOn(const std::string& address, int port);
  void run();

  ReplyHandler handler_;
  std::vector<int> listeners_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> rate_{0};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  int connections_ = 0;
  int mostOpen_ = 0;
  std::thread thread_;
};

}  // namespace testing_support
