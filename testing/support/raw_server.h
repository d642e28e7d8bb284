// A server on 127.0.0.1 that answers each connection with the bytes its
// handler makes from the request head, then closes it. For replies no real
// server sends: malformed heads, bodies cut short. Also records every head, so
// tests see the exact request bytes. One connection at a time; stopped and
// joined by the destructor.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class RawServer {
 public:
  using Handler = std::function<std::string(const std::string& head)>;

  explicit RawServer(Handler handler);
  // Answers every connection with `reply`.
  explicit RawServer(const std::string& reply)
      : RawServer([reply](const std::string&) { return reply; }) {}
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  int port() const { return port_; }
  std::vector<std::string> heads() const;

 private:
  void run();
  void serve(int c);

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace testing_support
