// Date ranges and the run report, through the built binary against the fake
// service: the days a range sends, and a report read back and held against
// what the run did.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "end_to_end.h"

namespace {

using namespace e2e;
using nlohmann::json;

// The day file's name for a day, and the name of its file j of a few.
std::string dayFileOf(const std::string& day) {
  // The fixed offsets need a zero-padded YYYY-MM-DD: "2015-12-31" gives kDomain + "_2015_12_31".
  // An unpadded token such as "2015-6-1" would be cut in the wrong places, so it must not be
  // passed here.
  return std::string(kDomain) + "_" + day.substr(0, 4) + "_" + day.substr(5, 2) + "_" + day.substr(8, 2);
}
// Hour j of the day, so j = 0 ends in "_0000_0100.gz" and j = 1 in "_0100_0200.gz". The zeros are
// literal, so j must stay within 0 to 8; at 9 the end hour would come out as "01000".
std::string fileOf(const std::string& day, int j) {
  return dayFileOf(day) + "_0" + std::to_string(j) + "00_0" + std::to_string(j + 1) + "00.gz";
}

// Six days are asked for but files are served for two, one on either side of the year end. The
// exit status of 0 therefore also says that a day without files is no failure.
TEST_F(EndToEnd, ARangeSendsEachOfItsDaysInOrder) {
  serve("2015-12-31", fileOf("2015-12-31", 0), Gzip(logText("a", 3)));
  serve("2016-01-01", fileOf("2016-01-01", 0), Gzip(logText("b", 3)));

  // A range across a year end between two plain tokens, which go as written.
  const auto r = run(args("2015-6-1 2015-12-30..2016-01-02 2016-02-29"));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The range includes both of its ends and becomes four days; "2015-6-1" keeps its unpadded form
  // because plain tokens are not rewritten.
  const std::vector<std::string> days = {"2015-6-1",   "2015-12-30", "2015-12-31",
                                         "2016-01-01", "2016-01-02", "2016-02-29"};
  std::vector<std::string> sent;
  // Whole lists are compared, so a day that is missing, doubled or out of order fails here.
  for (const auto& call : server_->apiRequests()) sent.push_back(call.param("LogDay"));
  EXPECT_EQ(sent, days);

  // The log has to name the days in the same order as the requests did.
  std::vector<std::string> started;
  for (const auto& line : LogTails(r.out)) {
    if (line.starts_with("[INFO] [Starting download log in ")) started.push_back(line);
  }
  std::vector<std::string> want;
  for (const auto& d : days) want.push_back("[INFO] [Starting download log in " + d + "...]");
  EXPECT_EQ(started, want);
  EXPECT_EQ(ReadFile(work(dayFileOf("2015-12-31"))), logText("a", 3));
  EXPECT_EQ(ReadFile(work(dayFileOf("2016-01-01"))), logText("b", 3));
}

// The first token is a good day, yet nothing may be requested for it: the dates are checked as a
// whole before work begins.
TEST_F(EndToEnd, ABadRangeEndsTheRunBeforeAnyRequest) {
  const auto r = run(args("2015-01-01 2015-01-03..2015-01-02"));
  EXPECT_EQ(r.exitCode, 2);
  // The complaint and the usage text go to stderr, so stdout stays empty.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("invalid date range \"2015-01-03..2015-01-02\": it ends before it starts\n"
                                "Usage of "))
      << r.err;
  EXPECT_TRUE(server_->requests().empty());
}

// Fixture for the report tests. The report goes to a directory apart from the working directory,
// so the contents of each can be checked exactly. The raw text stays in text_ for searches and
// failure messages.
class Report : public EndToEnd {
 protected:
  // Runs the tool with -report into a directory of its own; returns the
  // report read back (null when there is none).
  json runWithReport(const std::string& dates, ProcessResult& r) {
    std::vector<std::string> a = args(dates);
    a.insert(a.begin(), {"-report", reports_.file("run.json")});
    r = run(a);
    // A null result leaves text_ as it was. Callers assert is_object() before they look up keys,
    // because a lookup in a const null json throws.
    if (!std::filesystem::exists(reports_.file("run.json"))) return json();
    text_ = ReadFile(reports_.file("run.json"));
    return json::parse(text_);
  }

  // The report holds no key and no signed query.
  void expectNoSecret() const {
    // Needs text_ to be filled first, since an empty text would pass. The lone "?" catches a query
    // string of whatever content, so URLs in failure reasons must have been cut before it.
    for (const std::string& bad : {std::string(kSecret), std::string(kId), std::string("Signature"),
                                   std::string("?")}) {
      EXPECT_EQ(text_.find(bad), std::string::npos) << bad << " in\n" << text_;
    }
  }

  TempDir reports_;
  std::string text_;
};

// Three days with three outcomes in one run, each compared with what was served, what the log says
// and what is on disk.
TEST_F(Report, TellsEachDayAsTheRunDidIt) {
  // 2015-01-01: whole. 2015-01-02: one file whole, one answered 404, one no
  // gzip. 2015-01-03: whole, but a longer day file stands and is kept.
  const std::string a0 = Gzip(logText("a0", 50)), a1 = Gzip(logText("a1", 70));
  serve("2015-01-01", fileOf("2015-01-01", 0), a0);
  serve("2015-01-01", fileOf("2015-01-01", 1), a1);
  const std::string b0 = Gzip(logText("b0", 20));
  serve("2015-01-02", fileOf("2015-01-02", 0), b0);
  serve("2015-01-02", fileOf("2015-01-02", 1), Gzip(logText("b1", 20)));
  // The file was served above and so stays in the listing; the fault just makes its download fail.
  server_->PushFileFault(fileOf("2015-01-02", 1), fakecloud::FileFault::Status(404));
  // This body arrives whole and fails later, when it is inflated, so its 14 bytes still count as
  // fetched.
  serve("2015-01-02", fileOf("2015-01-02", 2), "no gzip at all");
  const std::string c0 = Gzip(logText("c0", 5));
  serve("2015-01-03", fileOf("2015-01-03", 0), c0);
  const std::string longer = logText("older and longer", 40);
  WriteFile(work(dayFileOf("2015-01-03")), longer);

  ProcessResult r;
  // Taken before the run starts, as the reference for the year in "started" below.
  const auto before = std::chrono::system_clock::now();
  const json report = runWithReport("2015-01-01..2015-01-03", r);
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  ASSERT_TRUE(report.is_object()) << text_;
  expectNoSecret();

  EXPECT_EQ(report["version"], CDNLOG_VERSION);
  EXPECT_EQ(report["domain"], kDomain);
  EXPECT_EQ(report["exit_status"], 3);
  // RFC 3339 in UTC, to the second, in order, around the run.
  const std::string started = report["started"], ended = report["ended"];
  // Checks the form, not the calendar: 'd' stands for a digit and other characters must match
  // exactly, so month 13 would pass. A fraction of a second or an offset such as "+00:00" changes
  // the length and is turned down first, which also keeps shape[i] in range.
  const auto rfc3339 = [](const std::string& t) {  // YYYY-MM-DDThh:mm:ssZ
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    if (t.size() != shape.size()) return false;
    for (size_t i = 0; i < t.size(); ++i) {
      // The cast matters because isdigit is undefined for negative char values.
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
    }
    return true;
  };
  EXPECT_TRUE(rfc3339(started)) << started;
  EXPECT_TRUE(rfc3339(ended)) << ended;
  // With fixed-width fields, largest unit first, comparing the strings compares the times. They
  // may be equal, as the run can end within the second it began in.
  EXPECT_LE(started, ended);
  const auto t = std::chrono::system_clock::to_time_t(before);
  char year[8];
  std::strftime(year, sizeof year, "%Y", std::gmtime(&t));
  EXPECT_TRUE(started.starts_with(year)) << started;

  const json& days = report["days"];
  ASSERT_EQ(days.size(), 3u) << text_;
  const auto errors = errorLines(r.out);
  // Looks for the reason as a complete [ERROR] line, so report and log must agree word for word.
  const auto logged = [&](const std::string& reason) {
    return std::find(errors.begin(), errors.end(), "[ERROR] [" + reason + "]") != errors.end();
  };

  const json& whole = days[0];
  EXPECT_EQ(whole["date"], "2015-01-01");
  EXPECT_EQ(whole["complete"], true);
  EXPECT_EQ(whole["listing_error"], nullptr);
  // Compares the whole object: a missing or additional key fails too, while key order does not
  // matter.
  EXPECT_EQ(whole["day_file"], (json{{"name", dayFileOf("2015-01-01")},
                                     {"size", logText("a0", 50).size() + logText("a1", 70).size()},
                                     {"state", "written"},
                                     {"reason", nullptr}}));
  EXPECT_EQ(whole["files_listed"], 2);
  EXPECT_EQ(whole["files_whole"], 2);
  EXPECT_EQ(whole["files_failed"], 0);
  EXPECT_EQ(whole["failures"], json::array());
  // Fetched bytes are the compressed sizes; written bytes, next, are the inflated ones and equal
  // the size of the day file.
  EXPECT_EQ(whole["bytes_fetched"], a0.size() + a1.size());
  EXPECT_EQ(whole["bytes_written"], whole["day_file"]["size"]);
  // Durations vary from run to run, so their type and sign are what can be checked.
  for (const char* phase : {"listing", "downloading", "decompressing", "merging"}) {
    EXPECT_TRUE(whole["seconds"][phase].is_number()) << phase;
    EXPECT_GE(whole["seconds"][phase].get<double>(), 0.0) << phase;
  }

  const json& partial = days[1];
  EXPECT_EQ(partial["date"], "2015-01-02");
  EXPECT_EQ(partial["complete"], false);
  EXPECT_EQ(partial["day_file"]["state"], "written");
  // The day file holds the one good file's text and nothing from the two that failed.
  EXPECT_EQ(partial["day_file"]["size"], logText("b0", 20).size());
  EXPECT_EQ(partial["files_listed"], 3);
  EXPECT_EQ(partial["files_whole"], 1);
  EXPECT_EQ(partial["files_failed"], 2);
  // The 404 adds nothing here, whereas the body that was no gzip does, as it was received in full.
  EXPECT_EQ(partial["bytes_fetched"], b0.size() + std::string("no gzip at all").size());
  ASSERT_EQ(partial["failures"].size(), 2u) << text_;
  // Each failure names its file, in the words of its [ERROR] line.
  EXPECT_EQ(partial["failures"][0]["file"], fileOf("2015-01-02", 1));
  EXPECT_EQ(partial["failures"][1]["file"], fileOf("2015-01-02", 2));
  const std::string notFound = partial["failures"][0]["reason"];
  const std::string notGzip = partial["failures"][1]["reason"];
  EXPECT_NE(notFound.find("404"), std::string::npos) << notFound;
  EXPECT_NE(notGzip.find("gzip: invalid header"), std::string::npos) << notGzip;
  EXPECT_TRUE(logged(notFound)) << notFound << "\n" << r.out;
  EXPECT_TRUE(logged(notGzip)) << notGzip << "\n" << r.out;

  // The single download was good, but since the old day file was kept, none of it reached a day
  // file. Hence 0 whole and 1 failed, with an empty failures list: the reason stands under
  // day_file instead.
  const json& kept = days[2];
  EXPECT_EQ(kept["date"], "2015-01-03");
  EXPECT_EQ(kept["complete"], false);
  EXPECT_EQ(kept["day_file"]["name"], dayFileOf("2015-01-03"));
  EXPECT_EQ(kept["day_file"]["state"], "kept");
  // The size is that of the file left standing, not of the shorter one that was turned down.
  EXPECT_EQ(kept["day_file"]["size"], longer.size());
  const std::string why = kept["day_file"]["reason"];
  EXPECT_TRUE(why.starts_with("Kept " + dayFileOf("2015-01-03") + " as it was: the new day file is shorter"))
      << why;
  EXPECT_TRUE(logged(why)) << why;
  EXPECT_EQ(kept["files_listed"], 1);
  EXPECT_EQ(kept["files_whole"], 0);
  EXPECT_EQ(kept["files_failed"], 1);
  EXPECT_EQ(kept["failures"], json::array());
  EXPECT_EQ(kept["bytes_fetched"], c0.size());
  EXPECT_EQ(kept["bytes_written"], 0);
  EXPECT_EQ(ReadFile(work(dayFileOf("2015-01-03"))), longer);

  // Only the report stands in its directory: no temporary file is left, and
  // it is readable by others (it holds no secret).
  EXPECT_EQ(ListDir(reports_.path()), std::vector<std::string>{"run.json"});
  // The umask can be read only by setting it, so it is put back at once. The tool inherits it: 022
  // leaves the report at 0644, 077 would leave it at 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(reports_.file("run.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

// The fatal token stands between two good days. The report must hold the day before it and the
// refused one, but not the day after.
TEST_F(Report, AFatalErrorStillWritesTheDaysSoFar) {
  serve("2015-01-01", fileOf("2015-01-01", 0), Gzip(logText("a", 3)));
  // "." is no day the service knows: its reply is an error, which ends the run.
  ProcessResult r;
  const json report = runWithReport("2015-01-01 . 2015-01-02", r);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  ASSERT_TRUE(report.is_object()) << r.out;
  expectNoSecret();
  EXPECT_EQ(report["exit_status"], 1);
  ASSERT_EQ(report["days"].size(), 2u) << text_;
  EXPECT_EQ(report["days"][0]["complete"], true);
  EXPECT_EQ(report["days"][0]["day_file"]["state"], "written");
  const json& refused = report["days"][1];
  EXPECT_EQ(refused["date"], ".");
  EXPECT_EQ(refused["complete"], false);
  const std::string listingError = refused["listing_error"];
  EXPECT_TRUE(listingError.starts_with("InvalidParameter: ")) << listingError;
  EXPECT_EQ(refused["files_listed"], 0);
  // Two requests: the refused day is not asked for again, and the third day is never reached.
  EXPECT_EQ(server_->apiRequests().size(), 2u);
}

TEST_F(Report, AFatalErrorOnALaterDayLeavesThatDayIncomplete) {
  // The API host lists the first day (one file, which the service holds
  // back a while), then fails the second: it cuts its reply, or no longer
  // takes connections at all.
  const std::string name = fileOf("2015-01-01", 0);
  serve("2015-01-01", name, Gzip(logText("a", 3)));
  // The delay keeps the run busy with the first day, leaving time to close the API server before
  // the second listing is requested.
  server_->SetFileDelay(name, 1000);
  struct Case {
    std::string name;
    bool refuse;
    std::string line;  // how the fatal [ERROR] line begins
  };
  const std::vector<Case> cases = {
      {"its reply cut short", false, "occured error when read data from server: "},
      {"its connection refused", true, "occured error when send http request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The working directory is emptied between cases, but run.json is not, so the second case also
    // has to replace an existing report.
    for (const auto& f : ListDir(work_.path())) std::filesystem::remove_all(work(f));
    // Without this, the wait below would be met at once by the first case's request for the same
    // file.
    server_->ClearRequests();
    std::atomic<int> asked{0};
    const std::string first = listing({{name, logPath("2015-01-01", name)}});
    // Held by pointer so that it can be destroyed in the middle of a run. The handler refers to
    // asked and first, which are declared earlier and so outlive it.
    auto api = std::make_unique<RawServer>([&](const std::string&) {
      if (++asked == 1) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(first.size()) + "\r\n\r\n" + first;
      }
      // Promises 100 bytes and sends 5, so the client meets the end of the reply early.
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"Req");
    });
    // Only the API port is redirected to the raw server; the file itself still comes from server_,
    // where its LogPath points.
    std::vector<std::string> a = args("2015-01-01..2015-01-02");
    *(std::find(a.begin(), a.end(), "-port") + 1) = std::to_string(api->port());
    a.insert(a.begin(), {"-report", reports_.file("run.json")});
    // If the assertion below returns early, the future's destructor still waits for the run to end
    // before api, declared earlier, is destroyed.
    auto running = std::async(std::launch::async, [&] { return run(a); });
    if (c.refuse) {
      // The first day's file is asked for: its listing has been read whole.
      ASSERT_TRUE(eventually([&] { return !server_->fileRequests(name).empty(); }));
      api.reset();
    }
    const ProcessResult r = running.get();
    EXPECT_EQ(r.exitCode, 1) << r.out;
    const auto errors = errorLines(r.out);
    ASSERT_FALSE(errors.empty()) << r.out;
    // The prefix has 9 characters and the closing bracket 1, so "[ERROR] [abc]", 13 long, gives
    // substr(9, 3), "abc".
    const std::string fatal = errors.back().substr(9, errors.back().size() - 10);  // "[ERROR] [" ... "]"
    EXPECT_TRUE(fatal.starts_with(c.line)) << fatal;

    text_ = ReadFile(reports_.file("run.json"));
    const json report = json::parse(text_);
    EXPECT_EQ(report["exit_status"], 1);
    ASSERT_EQ(report["days"].size(), 2u) << text_;
    EXPECT_EQ(report["days"][0]["complete"], true) << text_;
    const json& stopped = report["days"][1];
    EXPECT_EQ(stopped["date"], "2015-01-02");
    EXPECT_EQ(stopped["complete"], false) << text_;
    // The fatal line's text is recorded in full as the day's listing error.
    EXPECT_EQ(stopped["listing_error"], fatal) << text_;
    EXPECT_EQ(stopped["files_listed"], 0);
    EXPECT_EQ(stopped["day_file"]["state"], "untouched");
  }
}

// Such a name must be refused before the first request and before anything under it is opened,
// replaced or removed.
TEST_F(Report, ANameThatIsNoRegularFileIsAUsageErrorAndStaysAsItIs) {
  serve("2015-01-01", fileOf("2015-01-01", 0), Gzip(logText("a", 3)));
  std::filesystem::create_directory(reports_.file("empty"));
  std::filesystem::create_directory(reports_.file("full"));
  WriteFile(reports_.file("full/x"), "x");
  // The link is judged by its target, so it is reported as a directory.
  std::filesystem::create_directory_symlink(reports_.file("full"), reports_.file("link"));
  ASSERT_EQ(::mkfifo(reports_.file("fifo").c_str(), 0600), 0);
  // Making a device node takes privileges, so this case is added only where the call succeeds.
  const bool device = ::mknod(reports_.file("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  struct Case {
    std::string name;
    std::string kind;
  };
  std::vector<Case> cases = {
      {"empty", "a directory"}, {"full", "a directory"}, {"link", "a directory"}, {"fifo", "a FIFO"}};
  if (device) cases.push_back({"null", "a device"});
  const std::vector<std::string> before = ListDir(reports_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = reports_.file(c.name);
    std::vector<std::string> a = args("2015-01-01");
    a.insert(a.begin(), {"-report", where});
    const auto r = run(a);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("invalid value \"" + where + "\" for flag -report: " + c.kind +
                                  ", not a regular file\nUsage of "))
        << r.err;
    EXPECT_TRUE(server_->requests().empty());
  }
  EXPECT_EQ(ListDir(reports_.path()), before);
  EXPECT_TRUE(ListDir(reports_.file("empty")).empty());
  EXPECT_EQ(ReadFile(reports_.file("full/x")), "x");
  // is_symlink looks at the link itself, so this fails if a regular file has taken its place.
  EXPECT_TRUE(std::filesystem::is_symlink(reports_.file("link")));
  EXPECT_TRUE(std::filesystem::is_fifo(reports_.file("fifo")));
}

// The report's directory does not exist, so writing fails in both cases, and the exit status must
// remain what the downloads alone gave: 0 or 3.
TEST_F(Report, OneThatCannotBeWrittenIsOneErrorLineBeforeTheSummaryAndLeavesTheStatus) {
  serve("2015-01-01", fileOf("2015-01-01", 0), Gzip(logText("a", 3)));
  serve("2015-01-02", fileOf("2015-01-02", 0), Gzip(logText("b", 3)));
  server_->SetFileReply(fileOf("2015-01-02", 0), 404, "<html>gone</html>");
  const std::string where = reports_.file("missing/run.json");
  struct Case {
    std::string day;
    int exit;
    std::vector<std::string> errors;  // how the [ERROR] lines begin
  };
  // The order counts: download failure, then the report's error, then the line that sums up the
  // incomplete day.
  const std::vector<Case> cases = {
      {"2015-01-01", 0, {"[ERROR] [Cannot write the run report " + where + ": "}},
      {"2015-01-02",
       3,
       {"[ERROR] [Download of " + fileOf("2015-01-02", 0), "[ERROR] [Cannot write the run report " + where + ": ",
        incomplete("2015-01-02 (1 of 1 files failed)")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.day);
    std::vector<std::string> a = args(c.day);
    a.insert(a.begin(), {"-report", where});
    const auto r = run(a);
    EXPECT_EQ(r.exitCode, c.exit) << r.out;
    const auto errors = errorLines(r.out);
    // An assertion, because the loop below indexes both lists by the same i.
    ASSERT_EQ(errors.size(), c.errors.size()) << r.out;
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_TRUE(errors[i].starts_with(c.errors[i])) << errors[i];
    EXPECT_EQ(LogTails(r.out).back(), "[INFO] [Done]");
  }
}

}  // namespace
