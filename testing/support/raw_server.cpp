#include "support/raw_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testing_support {

namespace {

// Waits at most until `deadline` for `c` to be readable; reads into `buf`.
ssize_t readBefore(int c, char* buf, size_t size, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd p{c, POLLIN, 0};
  if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
  return read(c, buf, size);
}

}  // namespace

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "raw server: cannot listen";
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

std::vector<std::string> RawServer::heads() const {
  std::lock_guard<std::mutex> l(mu_);
  return heads_;
}

void RawServer::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    serve(c);
    close(c);
  }
}

void RawServer::serve(int c) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = readBefore(c, buf, sizeof buf, deadline);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    heads_.push_back(head);
  }
  const std::string reply = handler_(head);
  for (size_t done = 0; done < reply.size();) {
    const ssize_t n = send(c, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
  // Half-close, then wait for the client to hang up, so that nothing it has
  // not read yet is lost to a reset.
  shutdown(c, SHUT_WR);
  while (readBefore(c, buf, sizeof buf, deadline) > 0) {
  }
}

}  // namespace testing_support
