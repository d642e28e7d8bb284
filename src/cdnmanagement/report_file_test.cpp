#include "cdnmanagement/report_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/support.h"

namespace cdnlog::cdnmanagement {
namespace {

using nlohmann::json;
using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(ReportText, OutsideTextStandsAsTheLogShowsIt) {
  RunReport report;
  DayOutcome& day = report.StartDay("2015-01-01\x1b[2J");
  day.SetListed(1);
  day.FileFailed();
  day.detail.failures.push_back({"a\nb\xff.gz", "Download of a\nb\xff.gz failed"});
  RunFacts facts{"9.9.9", "www.example.com", {}, {}, 3};
  facts.ended = facts.started + std::chrono::seconds(61);
  const json doc = json::parse(ReportText(report, facts));

  EXPECT_EQ(doc["started"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(doc["ended"], "1970-01-01T00:01:01Z");
  const json& d = doc["days"][0];
  EXPECT_EQ(d["date"], "2015-01-01\\x1b[2J");
  EXPECT_EQ(d["complete"], false);
  // A control character as the log writes it; a byte that is no UTF-8 never
  // stands raw (the document parsed), whichever way the log shows it.
  const std::string file = d["failures"][0]["file"];
  const std::string reason = d["failures"][0]["reason"];
  EXPECT_TRUE(file.starts_with("a\\nb")) << file;
  EXPECT_TRUE(file.ends_with(".gz")) << file;
  EXPECT_TRUE(reason.starts_with("Download of a\\nb")) << reason;
  EXPECT_EQ((file + reason).find('\xff'), std::string::npos);
  EXPECT_EQ(d["day_file"], (json{{"name", nullptr}, {"size", nullptr}, {"state", "untouched"}, {"reason", nullptr}}));
}

TEST(WriteReportFile, ReplacesWhatStandsWholeAndNeverFollowsALink) {
  TempDir dir;
  const std::string target = dir.file("elsewhere");
  WriteFile(target, "not to be touched");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("r.json").c_str()), 0);

  ASSERT_EQ(WriteReportFile(dir.file("r.json"), "{}\n"), std::nullopt);
  EXPECT_EQ(ReadFile(dir.file("r.json")), "{}\n");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("r.json")));
  EXPECT_EQ(ReadFile(target), "not to be touched");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"elsewhere", "r.json"}));

  // Onto a directory, empty or not, or a FIFO it fails; what stands there
  // stays, and its temporary file goes.
  std::filesystem::create_directory(dir.file("d"));
  WriteFile(dir.file("d/x"), "");
  std::filesystem::create_directory(dir.file("empty"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const char* name : {"d", "empty", "fifo"}) {
    SCOPED_TRACE(name);
    const MaybeError err = WriteReportFile(dir.file(name), "{}\n");
    ASSERT_TRUE(err);
    EXPECT_NE(err->message.find(dir.file(name)), std::string::npos) << err->message;
    EXPECT_TRUE(CheckReportTarget(dir.file(name)));
  }
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"d", "elsewhere", "empty", "fifo", "r.json"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("empty")));
  EXPECT_TRUE(std::filesystem::is_fifo(dir.file("fifo")));
  // A regular file, a link and nothing yet may take it.
  for (const char* name : {"r.json", "elsewhere", "new.json"}) {
    EXPECT_EQ(CheckReportTarget(dir.file(name)), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace cdnlog::cdnmanagement
