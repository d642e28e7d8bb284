/*
 * Runs mergeFiles on real files and checks the bytes of the day file, the names left on disk, the
 * log lines and the MergeOutcome. The helper laidOut stands in for the inflate step: it writes the
 * layout file and the downloads, then hands over a DayFiles that is ready to be renamed into
 * place. A test that clears the day's laidOut flag sends the merge down the other path, where
 * pieces are copied into a second temporary file. Names are relative, so the directory must be
 * current before laidOut is called. One DaysWritten serves a whole test, so a later merge sees
 * what an earlier one recorded.
 */
#include "cdnmanagement/merge.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "support/support.h"

namespace cdnlog::cdnmanagement {
namespace {

using testing_support::ListDir;
using testing_support::Logged;
using testing_support::ReadFile;
using testing_support::ScopedChdir;
using testing_support::TempDir;
using testing_support::WriteFile;

// Merges in a fresh directory. A piece's bytes are where the inflate step
// leaves them: in its place in the day's layout file, or (past its place)
// in a file of its own without a name.
class MergeFiles : public ::testing::Test {
 protected:
  MergeFiles() : cd_(dir_.path()) {}

  // A piece with whole = false stands for a download whose decompression broke off: its bytes are
  // merged, but it does not count as reached and its download stays.
  struct Given {
    std::string name;
    std::string bytes;
    bool whole = true;
  };

  // A day whose pieces all filled their places: the layout file holds them
  // in name order, and each download "NAME.gz" stands.
  static DayFiles laidOut(const std::vector<Given>& given, size_t listed = 0) {
    std::vector<Given> sorted = given;
    std::sort(sorted.begin(), sorted.end(), [](const Given& a, const Given& b) { return a.name < b.name; });
    DayFiles day;
    // 0 means that the listing names just the given pieces. A larger number makes a day that lacks
    // files: 3 with two pieces leaves one that never arrived.
    day.listed = listed ? listed : given.size();
    bool ok = false;
    // The layout file is named from the first piece in name order, as the merge names the day
    // file. With no piece, or one that yields no name, "x" serves, since the layout file needs
    // some name.
    const std::string dest = sorted.empty() ? "x" : mergedName(sorted.front().name, ok);
    day.layoutName = mergeTempName(dest.empty() ? "x" : dest);
    EXPECT_EQ(platform::CreateFile(day.layoutName, day.layout, true, 0600), std::nullopt);
    uint64_t at = 0;
    for (const Given& g : sorted) {
      EXPECT_EQ(platform::WriteAll(day.layout.fd(), g.bytes.data(), g.bytes.size(), ""), std::nullopt);
      Piece p;
      p.name = g.name;
      p.whole = g.whole;
      p.source = g.name + ".gz";
      WriteFile(p.source, "download of " + g.name);
      // Taken as soon as the download is written: the merge removes a download only while its name
      // still leads to this same file.
      p.sourceId = idOf(p.source);
      // Places follow each other without gaps: "one\n" and "two\n" get offsets 0 and 4, and the
      // day's length becomes 8.
      p.offset = at;
      p.size = p.regionBytes = g.bytes.size();
      at += g.bytes.size();
      day.pieces.push_back(std::move(p));
    }
    // Makes the merge take the layout file itself as the new day file, cut to `length`, instead of
    // copying the pieces.
    day.laidOut = true;
    day.length = at;
    // Listed out of order, as the inflate step may hand them over.
    std::reverse(day.pieces.begin(), day.pieces.end());
    return day;
  }

  // Device and inode identify a file whatever its name; lstat looks at the name itself and does
  // not follow a link.
  static platform::FileId idOf(const std::string& name) {
    struct stat st;
    EXPECT_EQ(lstat(name.c_str(), &st), 0) << name;
    return {st.st_dev, st.st_ino};
  }

  // The order of these members matters: cd_ is built from dir_'s path, and it is destroyed first,
  // while dir_ still exists.
  TempDir dir_;
  ScopedChdir cd_;
  // The current day is the empty string until a test sets it, so repeated merges in one test count
  // as the same day and may replace each other's file.
  DaysWritten days_;
};

TEST_F(MergeFiles, ALaidOutDayIsRenamedIntoPlaceAndItsDownloadsGo) {
  MergeOutcome outcome;
  const auto logged = Logged([&] {
    outcome = mergeFiles(laidOut({{"s_d_2_3", "two\n"}, {"s_d_3_4", ""}, {"s_d_1_2", "one\n"}, {"s_d_10_1", "ten\n"}}),
                         days_);
  });
  // Byte order: "_" sorts after the digits, so 10 comes before 1_.
  EXPECT_EQ(ReadFile("s_d"), "ten\none\ntwo\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"s_d"});
  EXPECT_EQ(logged, std::vector<std::string>{"[INFO] [merging files...]"});
  EXPECT_EQ(outcome.listed, 4u);
  // The empty piece s_d_3_4 counts too: it adds no bytes, but it is whole, so its download goes
  // with the others.
  EXPECT_EQ(outcome.reached, 4u);
  EXPECT_TRUE(outcome.written);
}

TEST_F(MergeFiles, EmptyListTouchesNothingButItsLayoutFile) {
  WriteFile("keep", "x");
  EXPECT_EQ(Logged([&] { mergeFiles(DayFiles(), days_); }), std::vector<std::string>{});
  // Unlike the default DayFiles above, this one owns a layout file, which the early return must
  // remove. Both return before "merging files..." is logged.
  DayFiles day = laidOut({});
  EXPECT_EQ(Logged([&] { mergeFiles(std::move(day), days_); }), std::vector<std::string>{});
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"keep"});
}

TEST_F(MergeFiles, ReplacesExistingFileAndSymlinkWithFreshFile) {
  WriteFile("p_q", "from an earlier run\n");
  // The new day has 25 bytes against the 20 that stand there, so it passes the length check.
  mergeFiles(laidOut({{"p_q_1_2", "new, longer than the old\n"}}), days_);
  EXPECT_EQ(ReadFile("p_q"), "new, longer than the old\n");

  WriteFile("target", "must stay\n");
  ASSERT_EQ(symlink("target", "s_t"), 0);
  // No regular file stands under s_t, so the mode comes from the umask: 0666 without 027 is 0640,
  // although the temporary file was made with 0600. The target's 10 bytes must not count as an old
  // day file, or the 6 new ones would be refused as shorter. The umask belongs to the whole
  // process and is put back before the checks.
  const mode_t old = umask(027);
  mergeFiles(laidOut({{"s_t_1_2", "piece\n"}}), days_);
  umask(old);
  struct stat st;
  ASSERT_EQ(lstat("s_t", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile("s_t"), "piece\n");
  EXPECT_EQ(ReadFile("target"), "must stay\n");
}

TEST_F(MergeFiles, APieceOutOfPlaceIsCopiedTogetherPieceByPiece) {
  // The second piece's size was guessed as 4 and it turned out longer: 4
  // bytes in its place, the rest in a file of its own. The fourth broke
  // off, and what it gave still goes into the day.
  DayFiles day = laidOut({{"a_b_1_x", "one\n"}, {"a_b_2_x", "two,"}, {"a_b_3_x", "three\n"},
                          {"a_b_4_x", "four (partial)", false}});
  day.laidOut = false;
  for (Piece& p : day.pieces) {
    if (p.name == "a_b_2_x") {
      p.spill = std::make_shared<platform::File>();
      ASSERT_EQ(platform::CreateAnonymousFile(*p.spill), std::nullopt);
      const std::string rest = " longer than its place\n";
      ASSERT_EQ(platform::WriteAll(p.spill->fd(), rest.data(), rest.size(), ""), std::nullopt);
      // The merge takes 4 bytes from the layout file, then these 23 from the spill, before it goes
      // on to the third piece.
      p.spillBytes = rest.size();
    }
  }
  MergeOutcome outcome;
  const auto logged = Logged([&] { outcome = mergeFiles(std::move(day), days_); });
  EXPECT_EQ(logged, std::vector<std::string>{"[INFO] [merging files...]"});
  EXPECT_EQ(ReadFile("a_b"), "one\ntwo, longer than its place\nthree\nfour (partial)");
  // The piece that broke off keeps its download.
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"a_b", "a_b_4_x.gz"}));
  // Three of four: the bytes of a_b_4_x are in the day file, but the piece is not whole. With no
  // older day file to protect, that does not stop the rename.
  EXPECT_EQ(outcome.reached, 3u);
  EXPECT_TRUE(outcome.written);
}

TEST_F(MergeFiles, PieceWhoseCopyBreaksIsReportedAndItsDownloadKept) {
  DayFiles day = laidOut({{"m_n_1_2", "one\n"}, {"m_n_2_3", "two\n"}, {"m_n_3_4", "three\n"}});
  day.laidOut = false;
  for (Piece& p : day.pieces) {
    if (p.name == "m_n_2_3") {
      // Its bytes past its place are in a file that cannot be read.
      std::filesystem::create_directory("dir");
      // A directory can be opened for reading, but read(2) on it fails with EISDIR. This makes the
      // copy fail at its reading end, which costs one piece; a failure at the writing end would
      // give up the whole day file.
      p.spill = std::make_shared<platform::File>(open("dir", O_RDONLY | O_DIRECTORY));
      p.spillBytes = 3;
    }
  }
  // The open descriptor keeps the directory usable after its name is gone, so it does not show up
  // in the listing below.
  std::filesystem::remove("dir");
  const auto logged = Logged([&] { mergeFiles(std::move(day), days_); });
  // When the spill fails, "two\n" has already been copied from the layout file and the temporary
  // file holds 8 bytes. It is cut back to 4, where the piece began, and "three\n" follows there.
  EXPECT_EQ(ReadFile("m_n"), "one\nthree\n");
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"m_n", "m_n_2_3.gz"}));
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[INFO] [merging files...]",
                        "[ERROR] [Merge of m_n_2_3 into m_n broke off: read m_n_2_3: is a directory; "
                        "m_n_2_3.gz is kept]"}));
}

TEST_F(MergeFiles, NamedAfterFirstPieceInSortedOrder) {
  // laidOut hands the pieces over in reverse order, zz_day_1_2 first, so the name aa_day shows
  // that the merge sorts before it derives the name.
  mergeFiles(laidOut({{"zz_day_1_2", "z\n"}, {"aa_day_1_2", "a\n"}}), days_);
  EXPECT_EQ(ReadFile("aa_day"), "a\nz\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"aa_day"});
}

TEST_F(MergeFiles, UnderivableNameKeepsTheDownloads) {
  struct Case {
    std::vector<std::string> pieces;
    std::string error;
  };
  // Only the first piece in name order is asked for a name: "plain" sorts before "x_y_z", so the
  // day fails although the second piece could give one.
  const std::vector<Case> cases = {
      {{"a_b", "a_c"},
       "[ERROR] [Cannot merge: a_b has a single \"_\", which leaves the day file no name; the "
       "downloaded files are kept]"},
      {{"plain", "x_y_z"},
       "[ERROR] [Cannot merge: plain has no \"_\" to derive the day file's name from; the "
       "downloaded files are kept]"},
  };
  for (const auto& c : cases) {
    TempDir sub;
    ScopedChdir cd(sub.path());
    std::vector<Given> given;
    for (const auto& p : c.pieces) given.push_back({p, p});
    const auto logged = Logged([&] { mergeFiles(laidOut(given), days_); });
    std::vector<std::string> want;
    for (const auto& p : c.pieces) want.push_back(p + ".gz");
    std::sort(want.begin(), want.end());
    // Just the downloads remain: the layout file is removed on this path too.
    EXPECT_EQ(ListDir("."), want);
    EXPECT_EQ(logged, (std::vector<std::string>{"[INFO] [merging files...]", c.error}));
  }
}

TEST_F(MergeFiles, AStandingDayFileIsReplacedOnlyByACompleteDayAtLeastAsLong) {
  // 27 characters and the line feed make 28 bytes, the number in the error for the shorter day.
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
  // Completeness is checked before length, so the first case, with 7 bytes against 28, is refused
  // for its missing files. The two cases after it hold 34 bytes, so only the count can refuse
  // them. The last has 14 + 14 = 28 bytes: equal length is enough.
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
    std::vector<Given> given;
    std::vector<std::string> all = {"s"};
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const std::string name = i == 0 ? "s_1_2" : "s_2_3";
      given.push_back({name, c.pieces[i].first, c.pieces[i].second});
      all.push_back(name + ".gz");
    }
    MergeOutcome outcome;
    const auto logged = Logged([&] { outcome = mergeFiles(laidOut(given, c.listed), days_); });
    if (c.replaced) {
      EXPECT_EQ(logged, std::vector<std::string>{"[INFO] [merging files...]"});
      EXPECT_EQ(ReadFile("s"), c.pieces[0].first + c.pieces[1].first);
      EXPECT_EQ(ListDir("."), std::vector<std::string>{"s"});
      EXPECT_EQ(outcome.reached, 2u);
    } else {
      EXPECT_EQ(logged, (std::vector<std::string>{"[INFO] [merging files...]", c.error}));
      EXPECT_EQ(ReadFile("s"), good);
      EXPECT_EQ(ListDir("."), all);
      // Pieces that were whole do not count here, since `reached` speaks only of a day file that
      // was put in place.
      EXPECT_EQ(outcome.reached, 0u);
      EXPECT_FALSE(outcome.written);
    }
  }
}

TEST_F(MergeFiles, WithoutADayFileWhatArrivedIsMerged) {
  // Nothing to keep: what was decoded is merged; the download of the piece
  // that was not whole stays.
  const MergeOutcome outcome = mergeFiles(laidOut({{"s_2_3", "partial", false}, {"s_1_2", "one\n"}}, 3), days_);
  EXPECT_EQ(ReadFile("s"), "one\npartial");
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"s", "s_2_3.gz"}));
  // Over a standing day file, 1 reached of 3 listed would be refused; here nothing stands under
  // "s", so neither the count nor the length is compared.
  EXPECT_EQ(outcome.listed, 3u);
  EXPECT_EQ(outcome.reached, 1u);
  EXPECT_TRUE(outcome.written);
}

TEST_F(MergeFiles, ADayFileOfAnotherDayOfTheRunIsNeverReplaced) {
  days_.SetCurrentDay("2024-01-01");
  mergeFiles(laidOut({{"d_2024_01_01_2200_2300", "day one\n"}}), days_);
  ASSERT_EQ(ReadFile("d_2024_01_01"), "day one\n");

  // The next day's first piece is the hour that ends at its midnight.
  days_.SetCurrentDay("2024-01-02");
  MergeOutcome outcome;
  const auto logged = Logged([&] {
    // The 2300_2400 piece sorts first and gives the day the name d_2024_01_01. The day is complete
    // and has 37 bytes against 8, so only the record in days_ keeps the old file.
    outcome = mergeFiles(laidOut({{"d_2024_01_02_0000_0100", "day two\n"},
                                  {"d_2024_01_01_2300_2400", "last hour of day one, longer\n"}}),
                         days_);
  });
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[INFO] [merging files...]",
                        "[ERROR] [Cannot merge into d_2024_01_01: another day of this run wrote it; the "
                        "downloaded files are kept]"}));
  EXPECT_EQ(ReadFile("d_2024_01_01"), "day one\n");
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"d_2024_01_01", "d_2024_01_01_2300_2400.gz",
                                                    "d_2024_01_02_0000_0100.gz"}));
  EXPECT_FALSE(outcome.written);

  // The same day asked for again is no other day.
  days_.SetCurrentDay("2024-01-01");
  // The file is recorded under the day that is current again, so it may be replaced, and 14 bytes
  // against 8 pass the length check.
  mergeFiles(laidOut({{"d_2024_01_01_2200_2300", "day one again\n"}}), days_);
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
    // Giving a file to another owner takes root; without it this case checks the mode and leaves
    // owner and group as they were.
    if (c.otherGroup && geteuid() == 0) {
      ASSERT_EQ(chown("s", 65534, 65534), 0);
      ASSERT_EQ(stat("s", &before), 0);
    }
    // With umask 0, a merge that ignored the old file's mode and used the default would give 0666,
    // which matches none of the cases.
    const mode_t old = umask(0);
    mergeFiles(laidOut({{"s_1_2", "new day\n"}}), days_);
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
  mergeFiles(laidOut({{"s_1_2", "another new day\n"}}), days_);
  struct stat st;
  ASSERT_EQ(stat("s", &st), 0);
  // 04755 loses the set-user-ID bit and the three execute bits, which leaves 0644. The mask 07777
  // keeps the special bits in the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(MergeFiles, ADayFileNameTakenByTheDaysOwnFilesIsNotMergedInto) {
  WriteFile("p_q", "old day\n");
  DayFiles day = laidOut({{"p_q_1_2", "piece, longer\n"}});
  // laidOut leaves `names` empty, so the clash has to be set here. Without it the 14-byte piece
  // would replace the 8-byte old day.
  day.names = {"p_q", "p_q_1_2"};
  const auto logged = Logged([&] { mergeFiles(std::move(day), days_); });
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[INFO] [merging files...]",
                        "[ERROR] [Cannot merge into p_q: a file of this day also writes p_q; the "
                        "downloaded files are kept]"}));
  EXPECT_EQ(ReadFile("p_q"), "old day\n");
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"p_q", "p_q_1_2.gz"}));
}

TEST_F(MergeFiles, OnlyTheDownloadsTheRunWroteAreRemoved) {
  // Between the download and the merge, another file took the name of one
  // download: the day file is put in place, and that file stays.
  DayFiles day = laidOut({{"s_1_2", "one\n"}, {"s_2_3", "two\n"}});
  // Written while the download still exists, so the two cannot share an inode number; a file made
  // after the download's removal might be given the freed one.
  WriteFile("other", "someone else's file\n");
  // The rename puts a different file under the download's name, so the recorded sourceId no longer
  // matches and the removal leaves it alone. The merge reads its bytes from the layout file, so
  // the day is still complete.
  ASSERT_EQ(std::rename("other", "s_2_3.gz"), 0);
  mergeFiles(std::move(day), days_);
  EXPECT_EQ(ReadFile("s"), "one\ntwo\n");
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"s", "s_2_3.gz"}));
  EXPECT_EQ(ReadFile("s_2_3.gz"), "someone else's file\n");
}

}  // namespace
}  // namespace cdnlog::cdnmanagement
