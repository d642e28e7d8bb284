#include "cdnmanagement/merge.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/support.h"

namespace cdnlog::cdnmanagement {
namespace {

using testing_support::ListDir;
using testing_support::Logged;
using testing_support::ReadFile;
using testing_support::ScopedChdir;
using testing_support::TempDir;
using testing_support::WriteFile;

// Merges in a fresh directory.
class MergeFiles : public ::testing::Test {
 protected:
  MergeFiles() : cd_(dir_.path()) {}

  // Pieces that were all decompressed whole, as a day of that many listed
  // files hands them to the merge; "NAME.gz" is each one's download.
  static DayFiles whole(const std::vector<std::string>& names) {
    DayFiles day;
    day.listed = names.size();
    for (const auto& n : names) day.pieces.push_back(piece(n, true));
    return day;
  }
  static Piece piece(const std::string& name, bool whole) {
    Piece p;
    p.name = name;
    p.whole = whole;
    p.source = name + ".gz";
    return p;
  }

  TempDir dir_;
  ScopedChdir cd_;
  DaysWritten days_;
};

TEST_F(MergeFiles, ConcatenatesInNameOrderAndRemovesPieces) {
  WriteFile("s_d_2_3", "two\n");
  WriteFile("s_d_1_2", "one\n");
  WriteFile("s_d_3_4", "");  // an empty piece adds nothing and goes like the others
  WriteFile("s_d_10_1", "ten\n");
  for (const char* gz : {"s_d_2_3.gz", "s_d_1_2.gz", "s_d_3_4.gz", "s_d_10_1.gz"}) WriteFile(gz, "");
  MergeOutcome outcome;
  const auto logged = Logged(
      [&] { outcome = mergeFiles(whole({"s_d_2_3", "s_d_3_4", "s_d_1_2", "s_d_10_1"}), days_); });
  // Byte order: "_" sorts after the digits, so 10 comes before 1_.
  EXPECT_EQ(ReadFile("s_d"), "ten\none\ntwo\n");
  // The downloads go once the day file holds them.
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"s_d"});
  EXPECT_EQ(logged, std::vector<std::string>{"[INFO] [merging files...]"});
  EXPECT_EQ(outcome.listed, 4u);
  EXPECT_EQ(outcome.reached, 4u);
  EXPECT_TRUE(outcome.written);
}

TEST_F(MergeFiles, EmptyListTouchesNothing) {
  WriteFile("keep", "x");
  EXPECT_EQ(Logged([&] { mergeFiles(DayFiles(), days_); }), std::vector<std::string>{});
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"keep"});
}

TEST_F(MergeFiles, ReplacesExistingFileAndSymlinkWithFreshFile) {
  WriteFile("old_d", "from an earlier run\n");
  WriteFile("p_q_1_2", "new\n");
  mergeFiles(whole({"p_q_1_2"}), days_);
  EXPECT_EQ(ReadFile("p_q"), "new\n");

  WriteFile("target", "must stay\n");
  ASSERT_EQ(symlink("target", "s_t"), 0);
  WriteFile("s_t_1_2", "piece\n");
  const mode_t old = umask(027);
  mergeFiles(whole({"s_t_1_2"}), days_);
  umask(old);
  struct stat st;
  ASSERT_EQ(lstat("s_t", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile("s_t"), "piece\n");
  EXPECT_EQ(ReadFile("target"), "must stay\n");
}

TEST_F(MergeFiles, PieceThatCannotBeOpenedIsLeftOutAndOnlyANeverCreatedOneQuietly) {
  WriteFile("a_b_2_x", "only\n");
  WriteFile("a_b_3_x.gz", "its download");
  DayFiles day = whole({"a_b_1_x", "a_b_2_x", "a_b_3_x"});
  day.pieces[0].created = false;  // its decompression failed before creating it
  day.pieces[0].whole = false;
  // a_b_3_x was created but is gone now: that is a failure of its own.
  MergeOutcome outcome;
  const auto logged = Logged([&] { outcome = mergeFiles(std::move(day), days_); });
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[INFO] [merging files...]",
                        "[ERROR] [Merge of a_b_3_x into a_b broke off: open a_b_3_x: no such file or "
                        "directory; a_b_3_x is kept]"}));
  EXPECT_EQ(ReadFile("a_b"), "only\n");
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"a_b", "a_b_3_x.gz"}));
  EXPECT_EQ(outcome.reached, 1u);
}

TEST_F(MergeFiles, PieceWhoseCopyBreaksIsReportedAndKept) {
  WriteFile("m_n_1_2", "one\n");
  std::filesystem::create_directory("m_n_2_3");  // opens, but reading it fails
  WriteFile("m_n_3_4", "three\n");
  const auto logged = Logged([&] { mergeFiles(whole({"m_n_1_2", "m_n_2_3", "m_n_3_4"}), days_); });
  EXPECT_EQ(ReadFile("m_n"), "one\nthree\n");
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"m_n", "m_n_2_3"}));
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[INFO] [merging files...]",
                        "[ERROR] [Merge of m_n_2_3 into m_n broke off: read m_n_2_3: is a directory; "
                        "m_n_2_3 is kept]"}));
}

TEST_F(MergeFiles, NamedAfterFirstPieceInSortedOrder) {
  WriteFile("zz_day_1_2", "z\n");
  WriteFile("aa_day_1_2", "a\n");
  mergeFiles(whole({"zz_day_1_2", "aa_day_1_2"}), days_);
  EXPECT_EQ(ReadFile("aa_day"), "a\nz\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"aa_day"});
}

TEST_F(MergeFiles, UnderivableNameKeepsPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"a_b", "a_c"},
       "[ERROR] [Cannot merge: a_b has a single \"_\", which leaves the day file no name; the pieces "
       "are kept]"},
      {{"plain", "x_y_z"},
       "[ERROR] [Cannot merge: plain has no \"_\" to derive the day file's name from; the pieces "
       "are kept]"},
  };
  for (const auto& c : cases) {
    TempDir sub;
    ScopedChdir cd(sub.path());
    for (const auto& p : c.pieces) WriteFile(p, p);
    const auto logged = Logged([&] { mergeFiles(whole(c.pieces), days_); });
    auto want = c.pieces;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ListDir("."), want);
    EXPECT_EQ(logged, (std::vector<std::string>{"[INFO] [merging files...]", c.error}));
  }
}

TEST_F(MergeFiles, AStandingDayFileIsReplacedOnlyByACompleteDayAtLeastAsLong) {
  const std::string good = "the good day, 27 bytes long\n";
  struct Case {
    std::string name;
    size_t listed;
    std::vector<std::pair<std::string, bool>> pieces;  // content of s_1_2, s_2_3; whole?
    bool replaced;
    std::string error;
  };
  const std::string kept = "[ERROR] [Kept s as it was: ";
  const std::string tail = "; the downloaded files are kept beside it]";
  const std::vector<Case> cases = {
      {"every piece failed (the files now answer with error pages)", 2, {{"", false}, {"partial", false}},
       false, kept + "2 of the 2 files this day lists did not reach the new day file whole" + tail},
      {"one file of three expired", 3, {{"one, long enough\n", true}, {"two, long enough\n", true}},
       false, kept + "1 of the 3 files this day lists did not reach the new day file whole" + tail},
      {"one piece not whole", 2, {{"one, long enough\n", true}, {"two, long enough\n", false}}, false,
       kept + "1 of the 2 files this day lists did not reach the new day file whole" + tail},
      {"complete but shorter", 2, {{"one\n", true}, {"two\n", true}}, false,
       kept + "the new day file is shorter (8 bytes, against 28)" + tail},
      {"complete and as long", 2, {{"one, 14 bytes\n", true}, {"two, 14 bytes\n", true}}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir sub;
    ScopedChdir cd(sub.path());
    WriteFile("s", good);
    DayFiles day;
    day.listed = c.listed;
    std::vector<std::string> all = {"s"};
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const std::string name = i == 0 ? "s_1_2" : "s_2_3";
      WriteFile(name, c.pieces[i].first);
      WriteFile(name + ".gz", "download of " + name);
      day.pieces.push_back(piece(name, c.pieces[i].second));
      all.push_back(name + ".gz");
      if (!c.pieces[i].second) all.push_back(name);  // a piece not whole stays until the day file holds it
    }
    MergeOutcome outcome;
    const auto logged = Logged([&] { outcome = mergeFiles(std::move(day), days_); });
    std::sort(all.begin(), all.end());
    if (c.replaced) {
      EXPECT_EQ(logged, std::vector<std::string>{"[INFO] [merging files...]"});
      EXPECT_EQ(ReadFile("s"), c.pieces[0].first + c.pieces[1].first);
      EXPECT_EQ(ListDir("."), std::vector<std::string>{"s"});
      EXPECT_EQ(outcome.reached, 2u);
    } else {
      EXPECT_EQ(logged, (std::vector<std::string>{"[INFO] [merging files...]", c.error}));
      EXPECT_EQ(ReadFile("s"), good);
      EXPECT_EQ(ListDir("."), all);
      EXPECT_EQ(outcome.reached, 0u);
      EXPECT_FALSE(outcome.written);
    }
  }
}

TEST_F(MergeFiles, WithoutADayFileWhatArrivedIsMerged) {
  // Nothing to keep: what was decoded is merged, and the pieces that were
  // not whole go once the day file is in place; their downloads stay.
  WriteFile("s_1_2", "one\n");
  WriteFile("s_2_3", "partial");
  WriteFile("s_1_2.gz", "");
  WriteFile("s_2_3.gz", "");
  DayFiles day;
  day.listed = 3;
  day.pieces = {piece("s_2_3", false), piece("s_1_2", true)};
  const MergeOutcome outcome = mergeFiles(std::move(day), days_);
  EXPECT_EQ(ReadFile("s"), "one\npartial");
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"s", "s_2_3.gz"}));
  EXPECT_EQ(outcome.listed, 3u);
  EXPECT_EQ(outcome.reached, 1u);
  EXPECT_TRUE(outcome.written);
}

TEST_F(MergeFiles, ADayFileOfAnotherDayOfTheRunIsNeverReplaced) {
  days_.SetCurrentDay("2024-01-01");
  WriteFile("d_2024_01_01_2200_2300", "day one\n");
  mergeFiles(whole({"d_2024_01_01_2200_2300"}), days_);
  ASSERT_EQ(ReadFile("d_2024_01_01"), "day one\n");

  // The next day's first piece is the hour that ends at its midnight.
  days_.SetCurrentDay("2024-01-02");
  WriteFile("d_2024_01_01_2300_2400", "last hour of day one, longer\n");
  WriteFile("d_2024_01_01_2300_2400.gz", "its download");
  WriteFile("d_2024_01_02_0000_0100", "day two\n");
  WriteFile("d_2024_01_02_0000_0100.gz", "its download");
  MergeOutcome outcome;
  const auto logged =
      Logged([&] { outcome = mergeFiles(whole({"d_2024_01_02_0000_0100", "d_2024_01_01_2300_2400"}), days_); });
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[INFO] [merging files...]",
                        "[ERROR] [Cannot merge into d_2024_01_01: another day of this run wrote it; the "
                        "downloaded files are kept]"}));
  EXPECT_EQ(ReadFile("d_2024_01_01"), "day one\n");
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"d_2024_01_01", "d_2024_01_01_2300_2400",
                                                    "d_2024_01_01_2300_2400.gz", "d_2024_01_02_0000_0100",
                                                    "d_2024_01_02_0000_0100.gz"}));
  EXPECT_FALSE(outcome.written);

  // The same day asked for again is no other day.
  days_.SetCurrentDay("2024-01-01");
  WriteFile("d_2024_01_01_2200_2300", "day one again\n");
  mergeFiles(whole({"d_2024_01_01_2200_2300"}), days_);
  EXPECT_EQ(ReadFile("d_2024_01_01"), "day one again\n");
}

TEST_F(MergeFiles, TheNewDayFileTakesTheAccessOfTheOneItReplaces) {
  struct Case {
    mode_t mode;
    bool otherGroup;
  };
  for (const Case& c : {Case{0600, false}, Case{0640, true}, Case{0604, false}}) {
    SCOPED_TRACE(c.mode);
    WriteFile("s", "old\n");
    ASSERT_EQ(chmod("s", c.mode), 0);
    struct stat before;
    ASSERT_EQ(stat("s", &before), 0);
    if (c.otherGroup && geteuid() == 0) {
      ASSERT_EQ(chown("s", 65534, 65534), 0);
      ASSERT_EQ(stat("s", &before), 0);
    }
    WriteFile("s_1_2", "new day\n");
    const mode_t old = umask(0);
    mergeFiles(whole({"s_1_2"}), days_);
    umask(old);
    struct stat after;
    ASSERT_EQ(stat("s", &after), 0);
    EXPECT_EQ(ReadFile("s"), "new day\n");
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
  }
  // Execute and special bits are never carried over.
  ASSERT_EQ(chmod("s", 04755), 0);
  WriteFile("s_1_2", "another new day\n");
  mergeFiles(whole({"s_1_2"}), days_);
  struct stat st;
  ASSERT_EQ(stat("s", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(MergeFiles, WritesATemporaryFileAndRenamesIt) {
  // A stale temporary file of a killed run, here a link to a file elsewhere,
  // is replaced; its target is untouched.
  TempDir elsewhere;
  WriteFile(elsewhere.file("t"), "elsewhere\n");
  ASSERT_EQ(symlink(elsewhere.file("t").c_str(), ".p_q.part"), 0);
  WriteFile("p_q", "old day\n");
  WriteFile("p_q_1_2", "new day\n");
  mergeFiles(whole({"p_q_1_2"}), days_);
  EXPECT_EQ(ReadFile("p_q"), "new day\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"p_q"});
  EXPECT_EQ(ReadFile(elsewhere.file("t")), "elsewhere\n");

  // A day file name taken by one of the day's own files is not merged into.
  WriteFile("p_q_1_2", "piece, longer\n");
  DayFiles day = whole({"p_q_1_2"});
  day.names = {"p_q", "p_q_1_2"};
  const auto logged = Logged([&] { mergeFiles(std::move(day), days_); });
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[INFO] [merging files...]",
                        "[ERROR] [Cannot merge into p_q: a file of this day also writes p_q; the "
                        "pieces are kept]"}));
  EXPECT_EQ(ReadFile("p_q"), "new day\n");
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"p_q", "p_q_1_2"}));
}

TEST_F(MergeFiles, PiecesInTheDayFileAreRenamedOrPutBackForAPlainMerge) {
  // Three pieces laid out in the temporary file; the second did not fit its
  // place and is in its own file.
  const auto laidOut = [](bool secondFits) {
    DayFiles day;
    EXPECT_EQ(platform::CreateFile(".a_b.part", day.temp, true), std::nullopt);
    EXPECT_EQ(platform::WriteAll(day.temp.fd(), "one\ntwo\nthree\n", 14, ""), std::nullopt);
    WriteFile("a_b_1_x", "");
    WriteFile("a_b_2_x", secondFits ? "" : "two, longer than its place\n");
    WriteFile("a_b_3_x", "");
    for (const char* gz : {"a_b_1_x.gz", "a_b_2_x.gz", "a_b_3_x.gz"}) WriteFile(gz, "");
    day.listed = 3;
    day.pieces = {{"a_b_3_x", true, true, 8, 6, "a_b_3_x.gz"}, {"a_b_1_x", true, true, 0, 4, "a_b_1_x.gz"},
                  {"a_b_2_x", true, secondFits, 4, 4, "a_b_2_x.gz"}};
    return day;
  };
  mergeFiles(laidOut(true), days_);
  EXPECT_EQ(ReadFile("a_b"), "one\ntwo\nthree\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"a_b"});

  mergeFiles(laidOut(false), days_);
  EXPECT_EQ(ReadFile("a_b"), "one\ntwo, longer than its place\nthree\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"a_b"});
}

}  // namespace
}  // namespace cdnlog::cdnmanagement
