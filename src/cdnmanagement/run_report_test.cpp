/*
 * Checks how a run's failures are tallied by day and summed up in one line of text. Each test
 * builds a RunReport, takes a DayOutcome from StartDay, feeds it as a day's flow would, and reads
 * the result back through the report or the day. They cover the wording of the summary, the rule
 * that a file is one entry together with what Stopped does, and counting from several threads.
 */
#include "cdnmanagement/run_report.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace cdnlog::cdnmanagement {
namespace {

TEST(RunReport, FailedDaysNamesOnlyTheDaysThatFailed) {
  struct Day {
    std::string date;
    size_t listed;   // 0: SetListed not called
    size_t failed;
    bool unreadable;
  };
  struct Case {
    std::string name;
    std::vector<Day> days;
    std::string want;  // "" : nothing failed
  };
  // The wording turns on whether the listing covers the count: with 2 listed and 3 failed the "of"
  // part is dropped, leaving "3 files failed". The singular is used only without a total, hence "1
  // of 1 files failed".
  const std::vector<Case> cases = {
      {"clean run", {{"2015-01-01", 24, 0, false}, {"2015-01-02", 0, 0, false}}, ""},
      {"no day at all", {}, ""},
      {"a partial first day, a good second day",
       {{"2015-01-01", 24, 2, false}, {"2015-01-02", 24, 0, false}},
       "2015-01-01 (2 of 24 files failed)"},
      {"an unreadable listing, then a partial day",
       {{"2015-01-03", 0, 0, true}, {"2015-01-01", 1, 1, false}},
       "2015-01-03 (listing unreadable), 2015-01-01 (1 of 1 files failed)"},
      {"counts without a listing size", {{"d1", 0, 1, false}, {"d2", 0, 3, false}},
       "d1 (1 file failed), d2 (3 files failed)"},
      {"more failures than listed says what was counted", {{"d", 2, 3, false}}, "d (3 files failed)"},
      {"an empty day name", {{"", 0, 0, true}}, "\"\" (listing unreadable)"},
      {"one date twice", {{"d", 5, 1, false}, {"d", 5, 2, false}},
       "d (1 of 5 files failed), d (2 of 5 files failed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunReport report;
    for (const Day& d : c.days) {
      DayOutcome& o = report.StartDay(d.date);
      if (d.listed) o.SetListed(d.listed);
      for (size_t i = 0; i < d.failed; ++i) o.FileFailed();
      if (d.unreadable) o.ListingUnreadable();
    }
    EXPECT_EQ(report.FailedDays(), c.want);
    // Both results rest on DayOutcome::Failed(), so an empty text and "none failed" have to go
    // together.
    EXPECT_EQ(report.AnyFailed(), !c.want.empty());
  }
}

TEST(RunReport, AFileFailsOnceWithItsFirstReasonAndAStoppedDayIsIncomplete) {
  RunReport report;
  DayOutcome& whole = report.StartDay("2015-01-01");
  whole.SetListed(2);
  whole.detail.AddFailures({});
  whole.End();
  DayOutcome& day = report.StartDay("2015-01-02");
  day.SetListed(3);
  day.detail.AddFailures({{"a.gz", "download of a.gz"}, {"b.gz", "download of b.gz"}});
  // b.gz is in the day's set of failed files already, so its second reason is dropped; c.gz is new
  // and goes to the end.
  day.detail.AddFailures({{"b.gz", "decompress b.gz"}, {"c.gz", "decompress c.gz"}});
  EXPECT_EQ(day.detail.failures, (std::vector<FileFailure>{
                                     {"a.gz", "download of a.gz"}, {"b.gz", "download of b.gz"}, {"c.gz", "decompress c.gz"}}));
  // AddFailures does not touch the count: without this call the day would count as complete once
  // ended.
  day.FileFailed(3);
  day.End();
  DayOutcome& stopped = report.StartDay("2015-01-03");
  report.Stopped("occured error when send http request: refused");
  EXPECT_TRUE(whole.Complete());
  EXPECT_FALSE(day.Complete());
  EXPECT_FALSE(stopped.Complete());
  EXPECT_EQ(stopped.detail.listingError, "occured error when send http request: refused");
  // A day that ended, or whose listing was read, keeps what it had.
  RunReport later;
  DayOutcome& listed = later.StartDay("d");
  listed.SetListed(1);
  later.Stopped("x");
  EXPECT_EQ(listed.detail.listingError, "");
  // Incomplete although nothing failed, because End() was not called.
  EXPECT_FALSE(listed.Complete());
}

TEST(RunReport, FilesFailFromManyThreadsAtOnce) {
  RunReport report;
  DayOutcome& day = report.StartDay("d");
  report.StartDay("later");  // a reference survives the report growing
  day.SetListed(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&day] {
      for (int i = 0; i < 1000; ++i) day.FileFailed();
    });
  }
  // The counters are relaxed atomics, which order nothing between threads; the join makes all 4 x
  // 1000 increments visible to the read below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(report.FailedDays(), "d (4000 of 4000 files failed)");
}

}  // namespace
}  // namespace cdnlog::cdnmanagement
