// The fixture of the end-to-end tests: the built cdnlog binary against the
// local fake service, each test in a fresh working directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakecloud/fakecloud.h"
#include "support/raw_server.h"
#include "support/support.h"

namespace e2e {

using testing_support::Gzip;
using testing_support::ListDir;
using testing_support::LogTails;
using testing_support::ProcessResult;
using testing_support::RawServer;
using testing_support::ReadFile;
using testing_support::RunCdnlog;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr char kId[] = "e2e-id";
constexpr char kSecret[] = "e2e-secret";
constexpr char kDomain[] = "www.example.com";

// The [ERROR] lines of a run's output, without their time stamps.
inline std::vector<std::string> errorLines(const std::string& out) {
  std::vector<std::string> errors;
  for (const auto& l : LogTails(out)) {
    if (l.rfind("[ERROR]", 0) == 0) errors.push_back(l);
  }
  return errors;
}

// The summary line of a run that left days incomplete, e.g.
// incomplete("2015-01-01 (1 of 3 files failed)").
inline std::string incomplete(const std::string& days) {
  return "[ERROR] [Some days are incomplete: " + days + "]";
}

// `line` with the times that libcurl writes into its messages ("after 12
// ms") as "after T ms", so that a test can compare whole lines.
inline std::string withoutTimes(std::string line) {
  for (size_t at = line.find("after "); at != std::string::npos; at = line.find("after ", at + 1)) {
    size_t end = at + 6;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end > at + 6 && line.compare(end, 3, " ms") == 0) line.replace(at + 6, end - at - 6, "T");
  }
  return line;
}

// Polls `done` every 10 ms for up to 10 s.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline std::string logText(const std::string& tag, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "198.51.100." + std::to_string(i % 250) + " - - [01/Jan/2015:00:00:00 +0000] \"GET /" + tag +
         "/" + std::to_string(i) + " HTTP/1.1\" 200 " + std::to_string(i * 7) + "\n";
  }
  return s;
}

// Log lines with random numbers, which compress about as real ones do (to a
// third, not to nothing): a megabyte of gzip, to be inflated while it still
// arrives, takes some 80,000 lines.
inline std::string noisyLogText(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "203.0.113." + std::to_string(rng() % 256) + " - - [01/Jan/2015:00:00:00 +0000] \"GET /" +
         std::to_string(rng()) + " HTTP/1.1\" 200 " + std::to_string(rng() % 100000) + "\n";
  }
  return s;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<fakecloud::Server>(fakecloud::Options{root_.path(), kId, kSecret, 0});
    ASSERT_EQ(server_->Start(), std::nullopt);
    std::filesystem::create_directories(root_.path() + "/" + kDomain);
  }
  void TearDown() override { server_->Stop(); }

  // Puts a log file on the service: ROOT/DOMAIN/DAY/NAME.
  void serve(const std::string& day, const std::string& name, const std::string& bytes) {
    const std::string path = root_.path() + "/" + kDomain + "/" + day + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, bytes);
  }
  // Serves a day of `count` small log files as a provider that rotates every
  // few seconds leaves them: DOMAIN_YYYY_MM_DD_HHMMSS_HHMMSS.gz, file j of n
  // holding the seconds [86400 j / n, 86400 (j + 1) / n), so that name order is
  // time order; a few lines each, every fourth file in two gzip members.
  // Returns the day file's name and what it must hold. Thousands take well
  // under a second.
  std::pair<std::string, std::string> serveManyFiles(const std::string& day, int count) {
    const std::string compact = day.substr(0, 4) + "_" + day.substr(5, 2) + "_" + day.substr(8, 2);
    const std::string dayFile = std::string(kDomain) + "_" + compact;
    auto hhmmss = [](unsigned s) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%02u%02u%02u", s / 3600 % 24, s / 60 % 60, s % 60);
      return std::string(buf);
    };
    std::string all;
    for (int j = 0; j < count; ++j) {
      const auto from = static_cast<unsigned>(86400LL * j / count);
      const auto to = static_cast<unsigned>(86400LL * (j + 1) / count);
      const std::string text = logText(day + "/" + std::to_string(j), 4);
      const std::string gz = j % 4 == 1 ? Gzip(text.substr(0, text.size() / 2)) +
                                              Gzip(text.substr(text.size() / 2))
                                        : Gzip(text);
      serve(day, dayFile + "_" + hhmmss(from) + "_" + hhmmss(to) + ".gz", gz);
      all += text;
    }
    return {dayFile, all};
  }

  std::string logPath(const std::string& day, const std::string& name) const {
    return server_->hostPort() + "/logs/" + kDomain + "/" + day + "/" + name;
  }

  // The tests whose subject is not the transport speak plain HTTP: TLS
  // handshakes cost time, most of all under the sanitizers (tls_test.cpp
  // covers TLS).
  std::vector<std::string> args(const std::string& dates, const std::string& secret = kSecret) {
    return {"-host", server_->host(), "-port", std::to_string(server_->port()), "-scheme", "http",
            "-domain", kDomain, "-date", dates, "-id", kId, "-secret", secret};
  }
  // With `sampleThreads`, the result's mostThreads is the most threads the
  // run had at once (see testing_support::RunOptions).
  ProcessResult run(const std::vector<std::string>& a,
                    std::map<std::string, std::optional<std::string>> env = {},
                    bool sampleThreads = false) {
    testing_support::RunOptions opts;
    opts.cwd = work_.path();
    opts.env = std::move(env);
    opts.sampleThreads = sampleThreads;
    // Keep the tests independent of a proxy, a key pair or a terminal where
    // they run.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                          "CDNLOG_ACCESS_KEY_ID", "CDNLOG_ACCESS_KEY_SECRET", "CREDENTIALS_DIRECTORY"}) {
      if (!opts.env.count(v)) opts.env[v] = std::nullopt;
    }
    return RunCdnlog(a, opts);
  }
  std::string work(const std::string& name) const { return work_.file(name); }

  // A listing that the test writes itself, for replies the tree can't give;
  // each item's LogSize is `logSize` (0: the listing gives no size).
  static std::string listing(const std::vector<std::pair<std::string, std::string>>& items,
                             int64_t logSize = 1) {
    std::string s = R"({"DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":[)";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) s += ",";
      s += R"({"LogName":")" + items[i].first + R"(","LogPath":")" + items[i].second +
           R"(","LogSize":)" + std::to_string(logSize) + R"(,"StartTime":"s","EndTime":"e"})";
    }
    return s + R"(]},"DomainName":"www.example.com"},"RequestId":"r"})";
  }

  TempDir root_;
  TempDir work_;
  std::unique_ptr<fakecloud::Server> server_;
};

}  // namespace e2e
