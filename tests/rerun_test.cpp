// Nothing lost on a rerun. The binary killed mid-day, out of disk space,
// met with error replies, expired files and shorter listings, with hostile
// names in a listing, two days that name one file, and file calls that fail:
// in each, every byte that was whole on disk stays whole (as a download, a
// piece or the day file), a good day file is never shrunk or opened to more
// readers, and no log line is forged or carries a signed query.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "end_to_end.h"

namespace {

using namespace e2e;
using fakecloud::FileFault;
namespace fs = std::filesystem;

// The process of the built binary whose working directory is `dir`, or 0.
pid_t cdnlogRunningIn(const std::string& dir) {
  std::error_code ec;
  const fs::path binary = fs::canonical(testing_support::CdnlogBinary(), ec);
  const fs::path cwd = fs::canonical(dir, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(entry.path() / "exe", ec) == binary && !ec &&
        fs::read_symlink(entry.path() / "cwd", ec) == cwd && !ec) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// The names in `dir` that begin with ".": the tool's temporary files.
std::vector<std::string> hiddenIn(const std::string& dir) {
  std::vector<std::string> hidden;
  for (const auto& name : ListDir(dir)) {
    if (name[0] == '.') hidden.push_back(name);
  }
  return hidden;
}

class Rerun : public EndToEnd {
 protected:
  // A day of three files merged into "s"; the second is inflated in many
  // writes. With `pieceByPiece`, the third is two gzip members whose boundary
  // the size guess misses (an unusual OS byte), so the day is merged piece by
  // piece instead of being inflated straight into its place.
  void serveDay(bool pieceByPiece = false) {
    three_ = logText("three", 300);
    std::string third = Gzip(three_);
    if (pieceByPiece) {
      gz_header header{};
      header.os = 100;
      const std::string tail = logText("three, second member", 50);
      third += Gzip(tail, testing_support::GzipOptions{.header = &header});
      three_ += tail;
    }
    served_ = {{"s_1_2.gz", Gzip(one_)}, {"s_2_3.gz", Gzip(two_)}, {"s_3_4.gz", third}};
    for (const auto& [name, bytes] : served_) serve(kDay, name, bytes);
  }
  std::string day() const { return one_ + two_ + three_; }

  // The day's listing with each LogPath under `dir` ("gone/" for files that
  // are no longer there), less the files in `without`.
  std::string dayListing(const std::string& dir, const std::set<std::string>& without = {}) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [name, bytes] : served_) {
      if (!without.count(name)) items.push_back({name, logPath(kDay, dir + name)});
    }
    return listing(items);
  }

  // Each download on disk is byte for byte the file that was served.
  void expectDownloadsWhole(const std::string& dir, const std::set<std::string>& names) {
    for (const auto& name : names) {
      ASSERT_TRUE(testing_support::FileExists(dir + "/" + name)) << name;
      EXPECT_TRUE(ReadFile(dir + "/" + name) == served_.at(name)) << name;
    }
  }

  // Runs the binary in `cwd` with the fault library preloaded and `faults`
  // (FAULT_* variables, see fault_shim.cpp) in its environment.
  // `extra` options go before the others.
  ProcessResult runWith(const std::string& cwd, std::map<std::string, std::optional<std::string>> faults = {},
                        const std::vector<std::string>& extra = {}) {
    testing_support::RunOptions opts;
    opts.cwd = cwd;
    opts.env = std::move(faults);
    for (const char* v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) opts.env[v] = std::nullopt;
    if (opts.env.count("LD_PRELOAD") == 0 && opts.env.size() > 4) {
      opts.env["LD_PRELOAD"] = FAULT_SHIM;
      // Under AddressSanitizer the library stands before its runtime.
      const char* asan = std::getenv("ASAN_OPTIONS");
      opts.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    }
    std::vector<std::string> argv = {testing_support::CdnlogBinary()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const auto& a : args(kDay)) argv.push_back(a);
    return testing_support::RunProcess(argv, opts);
  }

  void clearWork() {
    for (const auto& f : ListDir(work_.path())) fs::remove_all(work(f));
  }

  static constexpr char kDay[] = "2015-01-01";
  const std::string one_ = logText("one", 300);
  const std::string two_ = logText("two", 40000);  // about 3 MB
  std::string three_;
  std::map<std::string, std::string> served_;  // download name -> its bytes
};

TEST_F(Rerun, AKilledRunLosesNothingToARerunWhoseFilesAllFail) {
  struct Case {
    std::string name;
    std::string hold;   // where the run is held and killed (FAULT_HOLD)
    bool pieceByPiece;
    int signal;
    bool tempPrivate;   // the day's temporary file is 0600 then
  };
  // Killed, not asked to stop: SIGTERM ends a run cleanly (signal_test).
  const std::vector<Case> cases = {
      {"inflating straight into the day file", "pwrite:.s.part:4", false, SIGKILL, true},
      {"merging piece by piece", "copy_file_range:.s.part:2", true, SIGKILL, true},
      // By then the temporary file has the mode the day file will have.
      {"just before the rename", "rename:.s.part:1", false, SIGKILL, false},
      {"just before the rename, merged piece by piece", "rename:.s.part:1", true, SIGKILL, false},
  };
  const std::string earlier = "the day file of an earlier run\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + strsignal(c.signal));
    clearWork();
    serveDay(c.pieceByPiece);
    WriteFile(work("s"), earlier);

    TempDir flags;
    const std::string held = flags.file("held");
    auto killed = std::async(std::launch::async, [&] {
      return runWith(work_.path(), {{"FAULT_HOLD", c.hold}, {"FAULT_HELD", held}});
    });
    const bool wasHeld = eventually([&] { return testing_support::FileExists(held); });
    struct stat temp {};
    const bool tempThere = stat(work(".s.part").c_str(), &temp) == 0;
    const pid_t pid = cdnlogRunningIn(work_.path());
    if (pid > 0) kill(pid, c.signal);
    const auto r1 = killed.get();
    ASSERT_TRUE(wasHeld) << r1.out << r1.err;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(r1.signal, c.signal) << r1.out;
    ASSERT_TRUE(tempThere);
    if (c.tempPrivate) {
      EXPECT_EQ(temp.st_mode & 0777, 0600u);
    }

    // Inflating follows the downloads, so some may still have been on their
    // way at the kill: every download that took its name is whole, and at
    // least the first two did (the fourth write into the day comes after
    // them).
    EXPECT_EQ(ReadFile(work("s")), earlier);
    std::set<std::string> arrived;
    for (const auto& [name, bytes] : served_) {
      if (testing_support::FileExists(work(name))) arrived.insert(name);
    }
    EXPECT_TRUE(arrived.count("s_1_2.gz") && arrived.count("s_2_3.gz"));
    expectDownloadsWhole(work_.path(), arrived);

    // The provider has expired the files: the rerun changes nothing of
    // value, and removes the stale temporary file.
    server_->PushApiReply(200, dayListing("gone/"));
    const auto r2 = run(args(kDay));
    EXPECT_EQ(r2.exitCode, 3) << r2.out;
    std::vector<std::string> want;
    for (const char* name : {"s_1_2.gz", "s_2_3.gz", "s_3_4.gz"}) {
      want.push_back(std::string("[ERROR] [Download of ") + name + " from http://" +
                     logPath(kDay, std::string("gone/") + name) + " failed: the server answered 404 Not Found; "
                     "nothing is written under " + name + "]");
    }
    want.push_back(incomplete("2015-01-01 (3 of 3 files failed)"));
    auto errors = errorLines(r2.out);
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, want);
    EXPECT_EQ(ReadFile(work("s")), earlier);
    expectDownloadsWhole(work_.path(), arrived);
    EXPECT_EQ(hiddenIn(work_.path()), std::vector<std::string>{});

    // The files are back: the whole day.
    const auto r3 = run(args(kDay));
    EXPECT_EQ(r3.exitCode, 0) << r3.out;
    EXPECT_EQ(errorLines(r3.out), std::vector<std::string>{}) << r3.out;
    EXPECT_TRUE(ReadFile(work("s")) == day());
    EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"s"});
  }
}

TEST_F(Rerun, ADiskFullWhileInflatingLosesNothing) {
  TempDir mnt;
  if (mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt.path()};
  serveDay();
  // Room for the downloads (some 0.3 MB), not for the day (3 MB).
  WriteFile(mnt.file("ballast"), std::string(6 * 1024 * 1024, 'x'));

  const auto r1 = runWith(mnt.path());
  EXPECT_EQ(r1.exitCode, 3) << r1.out;
  EXPECT_NE(r1.out.find("no space left on device"), std::string::npos) << r1.out;
  // Which pieces found room depends on the order in which the transfers
  // and the workers wrote (inflating runs beside the downloads), and a day
  // file of those may stand: every file is whole in it, still whole as its
  // download, or its download broke off for want of room, which its line
  // says (and which left nothing behind).
  const std::string written = testing_support::FileExists(mnt.file("s")) ? ReadFile(mnt.file("s")) : "";
  const std::map<std::string, const std::string*> plain = {
      {"s_1_2.gz", &one_}, {"s_2_3.gz", &two_}, {"s_3_4.gz", &three_}};
  for (const auto& [name, text] : plain) {
    if (written.find(*text) != std::string::npos) continue;
    if (!testing_support::FileExists(mnt.file(name))) {
      EXPECT_NE(r1.out.find("[ERROR] [Download of " + name + " from http://" + logPath(kDay, name) +
                            " broke off: write ." + name + ".part: no space left on device; nothing is "
                            "written under " + name + "]"),
                std::string::npos)
          << name << r1.out;
      continue;
    }
    expectDownloadsWhole(mnt.path(), {name});
  }
  EXPECT_EQ(written.find(two_), std::string::npos) << "there was never room for it";
  EXPECT_EQ(hiddenIn(mnt.path()), std::vector<std::string>{});

  // The space is back: the rerun gives the whole day.
  fs::remove(mnt.file("ballast"));
  const auto r2 = runWith(mnt.path());
  EXPECT_EQ(r2.exitCode, 0) << r2.out;
  EXPECT_EQ(errorLines(r2.out), std::vector<std::string>{}) << r2.out;
  EXPECT_TRUE(ReadFile(mnt.file("s")) == day());
  EXPECT_EQ(ListDir(mnt.path()), std::vector<std::string>{"s"});
}

TEST_F(Rerun, ADiskThatFillsWhileAFileArrivesFailsItOnceAndSaysNothingIsKept) {
  // One file, inflated into its place in the day while it arrives; it pauses
  // after 1 MiB. Its first inflated bytes find the disk full, and then so
  // does the rest of its download.
  const std::string gz = Gzip(noisyLogText(120000, 7));
  ASSERT_GT(gz.size(), 1200u * 1024);
  serve(kDay, "s_1_2.gz", gz);
  server_->PushFileFault("s_1_2.gz", FileFault::Stall(1024 * 1024, 3000));
  TempDir reports;
  const auto r = runWith(work_.path(), {{"FAULT_FULL", ".s.part"}}, {"-report", reports.file("run.json")});
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  // The file failed once, where its download did; no line says it is kept.
  const std::string failed = "Download of s_1_2.gz from http://" + logPath(kDay, "s_1_2.gz") +
                             " broke off: write .s_1_2.gz.part: no space left on device; nothing is written "
                             "under s_1_2.gz";
  EXPECT_EQ(errorLines(r.out),
            (std::vector<std::string>{"[ERROR] [" + failed + "]", incomplete("2015-01-01 (1 of 1 files failed)")}))
      << r.out;
  EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{});
  const auto report = nlohmann::json::parse(ReadFile(reports.file("run.json")));
  EXPECT_EQ(report["days"][0]["failures"],
            (nlohmann::json::array({{{"file", "s_1_2.gz"}, {"reason", failed}}})));
}

TEST_F(Rerun, AGoodDayFileIsNeverShrunk) {
  serveDay();
  ASSERT_EQ(run(args(kDay)).exitCode, 0);
  ASSERT_TRUE(ReadFile(work("s")) == day());

  const std::string kept = "[ERROR] [Kept s as it was: ";
  const std::string tail = "; the downloaded files are kept beside it]";
  struct Case {
    std::string name;
    std::string listing;
    std::vector<std::string> errors;
  };
  std::vector<std::pair<std::string, std::string>> expired;
  for (const char* name : {"s_1_2.gz", "s_2_3.gz", "s_3_4.gz"}) {
    expired.push_back({name, logPath(kDay, std::string(name == std::string("s_2_3.gz") ? "gone/" : "") + name)});
  }
  const std::vector<Case> cases = {
      {"one file of three expired",
       listing(expired),
       {"[ERROR] [Download of s_2_3.gz from http://" + logPath(kDay, "gone/s_2_3.gz") +
            " failed: the server answered 404 Not Found; nothing is written under s_2_3.gz]",
        kept + "1 of the 3 files this day lists did not reach the new day file whole" + tail,
        // No file of the day reached a day file: the one that stands was kept.
        incomplete("2015-01-01 (3 of 3 files failed)")}},
      {"the listing lacks an hour",
       dayListing("", {"s_2_3.gz"}),
       {kept + "the new day file is shorter (" + std::to_string(one_.size() + three_.size()) +
            " bytes, against " + std::to_string(day().size()) + ")" + tail,
        incomplete("2015-01-01 (2 of 2 files failed)")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : ListDir(work_.path())) {
      if (f != "s") fs::remove(work(f));
    }
    server_->PushApiReply(200, c.listing);
    const auto r = run(args(kDay));
    EXPECT_EQ(r.exitCode, 3) << r.out;
    EXPECT_EQ(errorLines(r.out), c.errors);
    EXPECT_TRUE(ReadFile(work("s")) == day());
    EXPECT_EQ(ListDir(work_.path()), (std::vector<std::string>{"s", "s_1_2.gz", "s_3_4.gz"}));
    expectDownloadsWhole(work_.path(), {"s_1_2.gz", "s_3_4.gz"});
  }

  // To take the shorter day anyway, remove the day file first.
  fs::remove(work("s"));
  server_->PushApiReply(200, dayListing("", {"s_2_3.gz"}));
  const auto r = run(args(kDay));
  EXPECT_EQ(errorLines(r.out), std::vector<std::string>{}) << r.out;
  EXPECT_TRUE(ReadFile(work("s")) == one_ + three_);
  EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"s"});
}

TEST_F(Rerun, AnErrorReplyOrACutBodyLeavesAnEarlierDownloadAsItWas) {
  const std::string earlier = Gzip(one_);  // whole, from a run before
  const std::string now = Gzip(one_ + "and a line more\n");
  const std::string gzipDocument = Gzip("<Error><Code>AccessDenied</Code></Error>\n");
  enum Earlier { kNothing, kFile, kDirectory };  // what stands under s_1_2.gz
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> setup;  // knobs for the served file
    Earlier earlier;
    std::string tail;  // of the [ERROR] line, after "from URL "
  };
  const std::string nothing = "; nothing is written under s_1_2.gz]";
  const auto cut = [&](const std::string& f) { server_->SetFileDropAfter(f, now.size() / 2); };
  const std::vector<Case> cases = {
      {"404", [&](const std::string& f) { server_->SetFileReply(f, 404, "<html>404</html>"); }, kFile,
       "failed: the server answered 404 Not Found" + nothing},
      {"403 with a gzip body",
       [&](const std::string& f) { server_->SetFileReply(f, 403, gzipDocument, "application/gzip"); }, kFile,
       "failed: the server answered 403 Forbidden" + nothing},
      {"500 with a gzip body",
       [&](const std::string& f) { server_->SetFileReply(f, 500, gzipDocument, "application/gzip"); }, kFile,
       "failed: the server answered 500 Internal Server Error" + nothing},
      {"404 after two redirects",
       [&](const std::string& f) {
         server_->SetFileRedirects(f, 2);
         server_->SetFileReply(f, 404, "<html>404</html>");
       },
       kFile, "failed: the server answered 404 Not Found" + nothing},
      {"a body cut short", cut, kFile, "broke off: "},
      {"a body cut short, nothing earlier", cut, kNothing, "broke off: "},
      {"a whole body where a directory stands", [](const std::string&) {}, kDirectory,
       "failed: rename .s_1_2.gz.part to s_1_2.gz: directory not empty" + nothing},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    clearWork();
    const std::string file = "c" + std::to_string(i) + "/s_1_2.gz";
    serve(kDay, file, now);
    c.setup(file);
    if (c.earlier == kFile) WriteFile(work("s_1_2.gz"), earlier);
    if (c.earlier == kDirectory) fs::create_directories(work("s_1_2.gz/x"));
    server_->PushApiReply(200, listing({{"s_1_2.gz", logPath(kDay, file)}}));

    const auto r = run(args(kDay));
    EXPECT_EQ(r.exitCode, 3) << r.out;
    const auto errors = errorLines(r.out);
    ASSERT_EQ(errors.size(), 2u) << r.out;
    EXPECT_EQ(errors[1], incomplete("2015-01-01 (1 of 1 files failed)"));
    const std::string head = "[ERROR] [Download of s_1_2.gz from http://" + logPath(kDay, file) + " ";
    EXPECT_EQ(errors[0].substr(0, head.size() + c.tail.size()), head + c.tail);
    if (c.tail == "broke off: ") {
      EXPECT_TRUE(errors[0].ends_with(c.earlier == kFile
                                          ? "; s_1_2.gz is left as it was, and nothing is decompressed]"
                                          : nothing))
          << errors[0];
    }
    // Nothing was decompressed, and no day file or temporary file written;
    // a body that broke off leaves nothing of itself.
    if (c.earlier == kNothing) {
      EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"s_1_2.gz"});
    if (c.earlier == kDirectory) {
      EXPECT_TRUE(fs::is_directory(work("s_1_2.gz/x")));
    } else {
      EXPECT_TRUE(ReadFile(work("s_1_2.gz")) == earlier);
    }
  }
}

TEST_F(Rerun, ARerunNeverWidensWhoCanReadTheDayFile) {
  serveDay();
  const mode_t umaskBefore = umask(022);
  ASSERT_EQ(run(args(kDay)).exitCode, 0);
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  std::vector<Case> cases = {{0600, 0, 0}, {0640, 0, 0}};
  if (geteuid() == 0) {
    cases.push_back({0640, 0, 65534});      // another group
    cases.push_back({0600, 65534, 65534});  // another owner
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.uid) + ":" + std::to_string(c.gid));
    struct stat before {};
    if (geteuid() == 0) {
      ASSERT_EQ(chown(work("s").c_str(), c.uid, c.gid), 0);
    }
    ASSERT_EQ(chmod(work("s").c_str(), c.mode), 0);
    ASSERT_EQ(stat(work("s").c_str(), &before), 0);
    const auto r = run(args(kDay));
    EXPECT_EQ(errorLines(r.out), std::vector<std::string>{}) << r.out;
    // Replaced (its downloads are gone), with the access it had.
    EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"s"});
    struct stat after {};
    ASSERT_EQ(stat(work("s").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
  }
  umask(umaskBefore);
}

TEST_F(Rerun, NamesFromTheListingForgeNoLineAndReplaceNoHiddenFile) {
  serveDay();
  WriteFile(work(".profile"), "the user's login script\n");
  // The JSON escapes stand for a line feed, ESC, and a C1 control.
  server_->PushApiReply(
      200, listing({{"s_1_2.gz", logPath(kDay, "s_1_2.gz")},
                    {"s_2_3.gz\\n2015/01/01 00:00:00 [ERROR] [forged", logPath(kDay, "s_2_3.gz") + "\\n[forged"},
                    {"\\u001b]0;title\\u0007s_3_4.gz", logPath(kDay, "s_3_4.gz") + "\\u001b[2J"},
                    {"x/s_4_5\\u0085.gz", logPath(kDay, "s_3_4.gz")},
                    {"x/.profile", logPath(kDay, "s_3_4.gz")}}));
  const auto forged = run(args(kDay));
  EXPECT_EQ(forged.exitCode, 3) << forged.out;
  // Every line: a time stamp, a tag, one bracketed list of printable ASCII.
  const auto wellFormed = [](const std::string& line) {
    const std::string tail = testing_support::WithoutStamp(line);
    return testing_support::HasStamp(line) &&
           (tail.rfind("[INFO] [", 0) == 0 || tail.rfind("[ERROR] [", 0) == 0) && tail.back() == ']' &&
           std::all_of(tail.begin(), tail.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
  };
  for (const auto& line : testing_support::Lines(forged.out)) {
    EXPECT_TRUE(wellFormed(line)) << line;
    EXPECT_EQ(testing_support::WithoutStamp(line).rfind("[ERROR] [forged", 0), std::string::npos) << line;
  }
  const std::string url = "http://" + logPath(kDay, "");
  EXPECT_EQ(errorLines(forged.out),
            (std::vector<std::string>{
                "[ERROR] [Skipped download of " + url + "s_2_3.gz\\n[forged: its name holds a control character]",
                "[ERROR] [Skipped download of " + url + "s_3_4.gz\\x1b[2J: its name holds a control character]",
                "[ERROR] [Skipped download of " + url + "s_3_4.gz: its name holds a control character]",
                "[ERROR] [Skipped download of " + url +
                    "s_3_4.gz: .profile is a hidden name, which only the tool's own temporary files take]",
                incomplete("2015-01-01 (4 of 5 files failed)")}));
  EXPECT_EQ(ReadFile(work(".profile")), "the user's login script\n");
  EXPECT_TRUE(ReadFile(work("s")) == one_);
  EXPECT_EQ(ListDir(work_.path()), (std::vector<std::string>{".profile", "s"}));
}

TEST_F(Rerun, OneDayNeverReplacesAnotherDaysFile) {
  // The hour that ends at midnight is listed on both days; on the second it
  // is that day's first piece, which names the day file after the first day.
  const std::string h22 = logText("day one 22h", 1000), h23 = logText("day one 23h", 1000);
  const std::string h00 = logText("day two 00h", 1000);
  serve("2024-01-01", "d_2024_01_01_2200_2300.gz", Gzip(h22));
  serve("2024-01-01", "d_2024_01_01_2300_2400.gz", Gzip(h23));
  serve("2024-01-02", "d_2024_01_01_2300_2400.gz", Gzip(h23));
  serve("2024-01-02", "d_2024_01_02_0000_0100.gz", Gzip(h00));
  const auto r = run(args("2024-01-01 2024-01-02"));
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_EQ(errorLines(r.out),
            (std::vector<std::string>{"[ERROR] [Cannot merge into d_2024_01_01: another day of this run wrote "
                                      "it; the downloaded files are kept]",
                                      incomplete("2024-01-02 (2 of 2 files failed)")}));
  EXPECT_TRUE(ReadFile(work("d_2024_01_01")) == h22 + h23);
  EXPECT_EQ(ListDir(work_.path()),
            (std::vector<std::string>{"d_2024_01_01", "d_2024_01_01_2300_2400.gz", "d_2024_01_02_0000_0100.gz"}));
}

TEST_F(Rerun, FailingFileCallsKeepEverySource) {
  const std::string earlier = "a good day of an earlier run\n";
  struct Case {
    std::string name;
    bool pieceByPiece;
    std::map<std::string, std::optional<std::string>> faults;
    std::string error;
    std::string failed;              // the summary's count
    std::string dayFile;             // "s" afterwards
    std::vector<std::string> files;  // the working directory afterwards
  };
  const std::vector<Case> cases = {
      {"closing the temporary file fails",
       false,
       {{"FAULT_CLOSE_FAIL", ".s.part"}},
       "[ERROR] [close .s.part: no space left on device; nothing is written under s, and the downloaded "
       "files are kept]",
       "3 of 3",
       earlier,
       {"s", "s_1_2.gz", "s_2_3.gz", "s_3_4.gz"}},
      {"a download cannot be opened",
       false,
       {{"FAULT_OPEN_FAIL", "s_2_3.gz"}},
       "[ERROR] [Decompress file s_2_3.gz failed: open s_2_3.gz: too many open files; s_2_3.gz is kept]",
       "1 of 3",
       "",
       {"s", "s_2_3.gz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearWork();
    serveDay(c.pieceByPiece);
    if (!c.dayFile.empty()) WriteFile(work("s"), c.dayFile);
    const auto r = runWith(work_.path(), c.faults);
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_EQ(errorLines(r.out),
              (std::vector<std::string>{c.error, incomplete("2015-01-01 (" + c.failed + " files failed)")}))
        << r.out;
    EXPECT_EQ(ListDir(work_.path()), c.files);
    std::set<std::string> downloads;
    for (const auto& f : c.files) {
      if (f.ends_with(".gz")) downloads.insert(f);
    }
    expectDownloadsWhole(work_.path(), downloads);
    if (!c.dayFile.empty()) {
      EXPECT_EQ(ReadFile(work("s")), c.dayFile);
    } else {
      EXPECT_TRUE(ReadFile(work("s")) == one_ + three_);
    }
  }
}

TEST_F(Rerun, URLsInLogLinesCarryNoQuery) {
  serveDay();
  const std::string query = "?auth_key=1700000000-0-0-SIGNATURE";
  server_->SetFileDropAfter("s_3_4.gz", 100);
  server_->PushApiReply(200, listing({{"s_1_2.gz", logPath(kDay, "s_1_2.gz") + query},
                                      {"s_2_3.gz", logPath(kDay, "gone/s_2_3.gz") + query},
                                      {"s_3_4.gz", logPath(kDay, "s_3_4.gz") + query},
                                      {"s_4_5.gz", "127.0.0.1:1/s_4_5.gz" + query},
                                      {"x/s_1_2.gz", logPath(kDay, "x/s_1_2.gz") + query}}));
  const auto r = run(args(kDay));
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_EQ(r.out.find("auth_key"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SIGNATURE"), std::string::npos) << r.out;
  auto errors = errorLines(r.out);
  ASSERT_EQ(errors.size(), 5u) << r.out;
  const std::string url = "http://" + logPath(kDay, "");
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors[0], "[ERROR] [Download of s_2_3.gz from " + url +
                           "gone/s_2_3.gz failed: the server answered 404 Not Found; nothing is written "
                           "under s_2_3.gz]");
  EXPECT_EQ(errors[1].rfind("[ERROR] [Download of s_3_4.gz from " + url + "s_3_4.gz broke off: ", 0), 0u)
      << errors[1];
  EXPECT_EQ(withoutTimes(errors[2]),
            "[ERROR] [Occured error when download s_4_5.gz from http://127.0.0.1:1/s_4_5.gz: Failed to connect "
            "to 127.0.0.1 port 1 after T ms: Couldn't connect to server (Connection refused)]");
  EXPECT_EQ(errors[3], "[ERROR] [Skipped download of " + url +
                           "x/s_1_2.gz: another file of this day is also saved as s_1_2.gz]");
  EXPECT_EQ(errors[4], incomplete("2015-01-01 (4 of 5 files failed)"));
}

// Bytes in an encoding the tool cannot decode are never saved as the file
// (an earlier download of that name stays as it was), and a redirect to
// another origin takes no query string along in its Referer.
TEST_F(Rerun, AnUndecodableEncodingIsAFailedDownloadAndARedirectElsewhereTakesNoQuery) {
  const std::string three = logText("three", 300);
  const auto reply = [](const std::string& headers, const std::string& body) {
    return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  RawServer elsewhere([&](const std::string&) { return reply("", Gzip(three)); });
  RawServer files([&](const std::string& head) -> std::string {
    if (head.rfind("GET /gzgz/", 0) == 0) {
      return reply("Content-Encoding: gzip, gzip\r\n", Gzip(Gzip(one_)));
    }
    if (head.rfind("GET /deflate/", 0) == 0) return reply("Content-Encoding: deflate\r\n", "x");
    return "HTTP/1.1 302 Found\r\nLocation: " + elsewhere.url("/s_3_4.gz?auth_key=SECRET") +
           "\r\nContent-Length: 0\r\n\r\n";
  });
  const std::string hostPort = "127.0.0.1:" + std::to_string(files.port());
  WriteFile(work("s_1_2.gz"), "an earlier download\n");
  WriteFile(work("s_2_3.gz"), "another earlier download\n");
  server_->PushApiReply(200, listing({{"s_1_2.gz", hostPort + "/gzgz/s_1_2.gz"},
                                      {"s_2_3.gz", hostPort + "/deflate/s_2_3.gz"},
                                      {"s_3_4.gz", hostPort + "/hop/s_3_4.gz?auth_key=SECRET"}}));
  const auto r = run(args(kDay));
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_EQ(ReadFile(work("s_1_2.gz")), "an earlier download\n");
  EXPECT_EQ(ReadFile(work("s_2_3.gz")), "another earlier download\n");
  EXPECT_EQ(ReadFile(work("s")), three);
  auto errors = errorLines(r.out);
  ASSERT_EQ(errors.size(), 3u) << r.out;
  // The two transfers run at once: their failures come in the order they end.
  std::sort(errors.begin(), errors.begin() + 2);
  EXPECT_EQ(errors[0], "[ERROR] [Occured error when download s_1_2.gz from http://" + hostPort +
                           "/gzgz/s_1_2.gz: unsupported Content-Encoding: gzip, gzip]");
  EXPECT_EQ(errors[1], "[ERROR] [Occured error when download s_2_3.gz from http://" + hostPort +
                           "/deflate/s_2_3.gz: unsupported Content-Encoding: deflate]");
  EXPECT_EQ(errors[2], incomplete("2015-01-01 (2 of 3 files failed)"));
  const auto heads = elsewhere.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("\r\nReferer: http://" + hostPort + "/hop/s_3_4.gz\r\n"), std::string::npos)
      << heads[0];
}

}  // namespace
