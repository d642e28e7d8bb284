// A run asked to stop: SIGTERM, SIGINT or SIGHUP while it waits for the
// directory's lock, asks for the listing or waits to ask again, downloads,
// or inflates while the transfers still run. Each time it ends within moments with 128 + the
// signal's number, its report says so, no temporary file is left, every
// download that arrived whole is kept, and the next run completes the day.
// A second signal ends it at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "end_to_end.h"

extern char** environ;

namespace {

using namespace e2e;
using nlohmann::json;
using testing_support::FileExists;
using testing_support::RawReply;
using Clock = std::chrono::steady_clock;

// The built binary running in the background, its standard output and error
// going to files, so that a test can watch it and signal it.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::string& cwd,
             const std::map<std::string, std::string>& extraEnv = {}) {
    out_ = files_.file("out");
    std::vector<std::string> argv = {testing_support::CdnlogBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      if (name.find("PROXY") != std::string::npos || name.find("proxy") != std::string::npos ||
          name.starts_with("CDNLOG_") || name == "CREDENTIALS_DIRECTORY" || extraEnv.count(name)) {
        continue;
      }
      env.push_back(kv);
    }
    for (const auto& [name, value] : extraEnv) env.push_back(name + "=" + value);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, files_.file("err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return pid_ != 0; }
  std::string out() const { return ReadFile(out_); }
  void Signal(int signal) const { ::kill(pid_, signal); }

  // Waits up to `limit` for the run to end; its exit status, or -1 when it
  // did not end (it is then killed) or was killed by a signal.
  int Wait(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= until) return -1;  // the destructor kills it
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  TempDir files_;
  std::string out_;
  pid_t pid_ = 0;
};

// Polls `done` every 5 ms for up to 20 s.
bool soon(const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

uint64_t sizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

class Stop : public EndToEnd {
 protected:
  // The day: three files merged into "s", the first large enough to be
  // inflated while it still arrives.
  void SetUp() override {
    EndToEnd::SetUp();
    plain_ = {logText("one", 60000), logText("two", 300), logText("three", 300)};
    for (int i = 0; i < 3; ++i) {
      // Stored, not compressed: the first one's bytes come in megabytes.
      gz_.push_back(Gzip(plain_[i], 0));
      serve(kDay, names_[i], gz_[i]);
    }
  }

  std::string day() const { return plain_[0] + plain_[1] + plain_[2]; }

  // The day's listing with file `i` served by `raw` (its path "/NAME").
  std::string listingWith(int i, const RawServer& raw) const {
    std::vector<std::pair<std::string, std::string>> items;
    for (int j = 0; j < 3; ++j) {
      items.push_back({names_[j], j == i ? raw.url("/" + names_[j]).substr(7) : logPath(kDay, names_[j])});
    }
    return listing(items, /*logSize=*/0);
  }

  // A reply head announcing all of file `i`, and its first `bytes`.
  std::string partOf(int i, size_t bytes) const {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gz_[i].size()) + "\r\n\r\n" +
           gz_[i].substr(0, bytes);
  }

  std::vector<std::string> runArgs(const std::string& host, int port) const {
    return {"-host",   host,    "-port", std::to_string(port), "-scheme", "http",
            "-domain", kDomain, "-date", kDay,
            "-id",     kId,     "-secret", kSecret,
            "-report", report()};
  }
  std::string report() const { return reports_.file("report.json"); }

  // The hidden names in the working directory: the tool's temporary files.
  std::vector<std::string> hidden() const {
    std::vector<std::string> found;
    for (const auto& name : ListDir(work_.path())) {
      if (name[0] == '.') found.push_back(name);
    }
    return found;
  }

  static constexpr char kDay[] = "2015-01-01";
  const std::vector<std::string> names_ = {"s_1_2.gz", "s_2_3.gz", "s_3_4.gz"};
  std::vector<std::string> plain_;
  std::vector<std::string> gz_;
  TempDir reports_;
};

TEST_F(Stop, ASignalEndsTheRunWhereverItIsAndTheNextRunCompletesTheDay) {
  struct Case {
    std::string where;
    int signal;
    std::string name;
    std::string incomplete;  // what the last line says is not done
  };
  const std::vector<Case> cases = {
      {"waiting for the lock", SIGTERM, "SIGTERM", "not started: 1 day"},
      {"asking for the listing", SIGHUP, "SIGHUP", "incomplete: 2015-01-01 (interrupted)"},
      {"waiting to ask for the listing again", SIGINT, "SIGINT", "incomplete: 2015-01-01 (interrupted)"},
      {"downloading", SIGINT, "SIGINT", "incomplete: 2015-01-01 (interrupted)"},
      {"inflating while the transfers run", SIGTERM, "SIGTERM", "incomplete: 2015-01-01 (interrupted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    for (const auto& name : ListDir(work_.path())) std::filesystem::remove_all(work(name));
    std::filesystem::remove(report());

    // Where the run is held until the signal comes: a lock the test holds, an
    // API that never answers, a file whose server stops sending halfway (the
    // second file; or the first, of megabytes, once its inflating has
    // begun, which writes into the day's temporary file).
    const int dir = ::open(work_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    if (c.where == "waiting for the lock") {
      ASSERT_EQ(::flock(dir, LOCK_EX), 0);
    }
    const int slow = c.where == "downloading" ? 1 : 0;
    RawServer held([&](const std::string&) {
      if (c.where == "asking for the listing") return RawReply{"", RawReply::Then::kHang};
      if (c.where == "waiting to ask for the listing again") {
        return RawReply{"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 60\r\nContent-Length: 0\r\n\r\n",
                        RawReply::Then::kKeepOpen};
      }
      return RawReply{partOf(slow, gz_[slow].size() / 2), RawReply::Then::kHang};
    });
    const bool viaHeld = c.where.find("listing") != std::string::npos;
    if (c.where == "downloading" || c.where == "inflating while the transfers run") {
      server_->PushApiReply(200, listingWith(slow, held));
    }
    Background bg(runArgs(server_->host(), viaHeld ? held.port() : server_->port()), work_.path());
    ASSERT_TRUE(bg.started());
    const std::function<bool()> there = [&] {
      if (c.where == "waiting for the lock") return bg.out().find("waiting for it to finish") != std::string::npos;
      if (c.where == "asking for the listing") return !held.heads().empty();
      if (c.where == "waiting to ask for the listing again") {
        return bg.out().find("Retrying listing of 2015-01-01 (attempt 2 of 4)") != std::string::npos;
      }
      if (c.where == "downloading") {
        return FileExists(work(names_[0])) && FileExists(work(names_[2])) && FileExists(work(".s_2_3.gz.part"));
      }
      return sizeOf(work(".s.part")) > 0 && sizeOf(work(".s_1_2.gz.part")) > 0;
    };
    ASSERT_TRUE(soon(there)) << bg.out();
    const std::set<std::string> wholeBefore = [&] {
      std::set<std::string> whole;
      for (const auto& name : names_) {
        if (FileExists(work(name))) whole.insert(name);
      }
      return whole;
    }();
    bg.Signal(c.signal);
    const int status = bg.Wait(std::chrono::seconds(20));
    const std::string out = bg.out();
    ::close(dir);  // lets go of the lock, where the test held it

    EXPECT_EQ(status, 128 + c.signal) << out;
    const std::vector<std::string> errors = errorLines(out);
    ASSERT_FALSE(errors.empty()) << out;
    EXPECT_EQ(errors.back(), "[ERROR] [Interrupted by " + c.name +
                                 "; the day files written and the downloads that arrived whole are kept, "
                                 "the temporary files removed; " + c.incomplete + "]")
        << out;
    EXPECT_EQ(errors.size(), 1u) << out;
    EXPECT_EQ(out.find("[Done]"), std::string::npos) << out;
    EXPECT_EQ(hidden(), std::vector<std::string>{}) << out;
    EXPECT_FALSE(FileExists(work("s")));
    // Every download that was whole on disk is still there, whole.
    for (const auto& name : wholeBefore) {
      EXPECT_TRUE(FileExists(work(name)) && ReadFile(work(name)) == gz_[name[2] - '1']) << name;
    }
    if (c.where == "downloading") {
      EXPECT_EQ(wholeBefore.size(), 2u);
    }

    const json doc = json::parse(ReadFile(report()));
    EXPECT_EQ(doc["exit_status"], 128 + c.signal);
    EXPECT_EQ(doc["interrupted"], c.name);
    if (c.where == "waiting for the lock") {
      EXPECT_TRUE(doc["days"].empty()) << doc.dump();
    } else {
      ASSERT_EQ(doc["days"].size(), 1u) << doc.dump();
      EXPECT_EQ(doc["days"][0]["complete"], false);
      EXPECT_EQ(doc["days"][0]["listing_error"], nullptr);
      EXPECT_EQ(doc["days"][0]["day_file"]["state"], "untouched");
      // Every file it listed did not reach the day file.
      EXPECT_EQ(doc["days"][0]["files_failed"], doc["days"][0]["files_listed"]);
      EXPECT_EQ(doc["days"][0]["files_whole"], 0);
    }

    // The next run, against the service as it should be, completes the day.
    const auto again = run(runArgs(server_->host(), server_->port()));
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_TRUE(ReadFile(work("s")) == day());
    EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"s"});
    EXPECT_EQ(json::parse(ReadFile(report()))["interrupted"], nullptr);
  }
}

TEST_F(Stop, ASecondSignalEndsTheRunAtOnce) {
  // A worker is held for 30 s in its first write into the day's temporary
  // file (a disk that hangs): the first SIGTERM's run waits for it; the
  // second ends the run at once, with no report and no line of its own.
  TempDir flags;
  const std::string held = flags.file("held");
  std::map<std::string, std::string> env = {{"FAULT_HOLD", "pwrite:.s.part:1"}, {"FAULT_HELD", held},
                                            {"LD_PRELOAD", FAULT_SHIM}};
  // Under AddressSanitizer the library stands before its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  Background bg(runArgs(server_->host(), server_->port()), work_.path(), env);
  ASSERT_TRUE(bg.started());
  ASSERT_TRUE(soon([&] { return FileExists(held); })) << bg.out();
  bg.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto second = Clock::now();
  bg.Signal(SIGTERM);
  const int status = bg.Wait(std::chrono::seconds(20));
  EXPECT_LT(Clock::now() - second, std::chrono::seconds(10));
  const std::string out = bg.out();
  EXPECT_EQ(status, 128 + SIGTERM) << out;
  EXPECT_EQ(out.find("Interrupted by"), std::string::npos) << out;
  EXPECT_FALSE(FileExists(report()));

  // What the run left (its day's temporary file) the next run removes.
  const auto again = run(runArgs(server_->host(), server_->port()));
  EXPECT_EQ(again.exitCode, 0) << again.out;
  EXPECT_TRUE(ReadFile(work("s")) == day());
  EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"s"});
}

}  // namespace
