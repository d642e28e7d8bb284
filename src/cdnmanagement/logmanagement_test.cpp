/*
 * Checks the on-disk half of a day with real files: deriving names, planning which listed files to
 * fetch, inflating a download, and joining the pieces into one day file. The name and plan tests
 * work on strings alone; the rest use the InDir fixture, which moves the process into a fresh
 * directory, so relative names and whole directory listings can be compared exactly. Those tests
 * write their input files, run a step of the manager, often inside Logged to catch its console
 * lines, and then compare contents, what is left in the directory and the outcome. The working
 * directory belongs to the process, so these tests must not run on parallel threads.
 */
#include "cdnmanagement/logmanagement.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/support.h"

namespace cdnlog::cdnmanagement {
namespace {

using testing_support::Gzip;
using testing_support::ListDir;
using testing_support::Logged;
using testing_support::ReadFile;
using testing_support::ScopedChdir;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(Names, LocalDecompressedAndMerged) {
  struct Case {
    std::string logName, local, decompressed;
  };
  const std::vector<Case> names = {
      {"x.gz", "x.gz", "x"},
      {"a.b.gz", "a.b.gz", "a.b"},
      {"dir/sub/x.gz", "x.gz", "x"},
      {"/abs/y.gz", "y.gz", "y"},
      {"../../etc/z.gz", "z.gz", "z"},
      {"dir/", "", ""},
      {".gz", ".gz", ""},
  };
  // The piece name is derived from the local name, not from the listed one: "dir/sub/x.gz" first
  // becomes "x.gz", and that becomes "x". The last case shows that a usable local name, ".gz", can
  // still leave an empty piece name.
  for (const auto& c : names) {
    EXPECT_EQ(localFileName(c.logName), c.local) << c.logName;
    EXPECT_EQ(decompressedName(c.local), c.decompressed) << c.local;
  }

  struct MergeCase {
    std::string first;
    bool ok;
    std::string dest;
  };
  const std::vector<MergeCase> merges = {
      {"site_day_1_2", true, "site_day"},
      {"www.example.com_2015_01_01_0000_0100", true, "www.example.com_2015_01_01"},
      {"a_b_c", true, "a"},
      {"a_b", true, ""},  // exactly one "_": an empty name, which can't be created
      {"_", true, ""},
      {"nounderscore", false, ""},
  };
  for (const auto& c : merges) {
    // Starts as the opposite of the expected value, so a mergedName that leaves ok unset fails the
    // check below.
    bool ok = !c.ok;
    EXPECT_EQ(mergedName(c.first, ok), c.dest) << c.first;
    EXPECT_EQ(ok, c.ok) << c.first;
  }
}

TEST(PlanDay, ItemsThatWouldShareANameOnDiskAreLeftOut) {
  struct Case {
    std::string name;
    std::vector<std::string> logNames;  // LogPath is "h/" + LogName
    std::vector<std::string> fetched;   // local names, in order
    std::vector<std::string> skipped;   // the messages, in order
  };
  // The length is given because a string built from the bare literal would end at the NUL, as "a".
  // The case then lists a real "a" too, which must be fetched: a skipped item takes no names.
  const auto nul = std::string("a\0b.gz", 6);
  // The first item listed takes both its download name and its piece name, and a later item that
  // needs either is left out: after "s_1_2.gz", neither "s_1_2.gz" nor "s_1_2" is free. The day
  // file's name does not follow list order: "s" is listed before "s_1_2.gz" and is still the one
  // skipped, because "s_1_2" merges into "s".
  const std::vector<Case> cases = {
      {"distinct names", {"s_1_2.gz", "d/s_2_3.gz"}, {"s_1_2.gz", "s_2_3.gz"}, {}},
      {"one local name twice",
       {"a/s_1_2.gz", "b/s_1_2.gz"},
       {"s_1_2.gz"},
       {"Skipped download of http://h/b/s_1_2.gz: another file of this day is also saved as s_1_2.gz"}},
      {"two suffixes, one piece",
       {"s_1_2.gz", "s_1_2.zip"},
       {"s_1_2.gz"},
       {"Skipped download of http://h/s_1_2.zip: another file of this day also writes s_1_2"}},
      {"a download that is another's piece",
       {"s_1_2.gz", "s_1_2.gz.gz"},
       {"s_1_2.gz"},
       {"Skipped download of http://h/s_1_2.gz.gz: another file of this day also writes s_1_2.gz"}},
      {"the same, listed the other way round",
       {"s_1_2.gz.gz", "s_1_2.gz"},
       {"s_1_2.gz.gz"},
       {"Skipped download of http://h/s_1_2.gz: another file of this day also writes s_1_2.gz"}},
      {"a name without a dot that is a piece",
       {"s_1_2.gz", "s_1_2"},
       {"s_1_2.gz"},
       {"Skipped download of http://h/s_1_2: another file of this day also writes s_1_2"}},
      {"a NUL byte in the name",
       {nul, "a"},
       {"a"},
       {"Skipped download of http://h/" + nul + ": its name holds a NUL byte"}},
      {"a name without a dot that is the day file",
       {"s", "s_1_2.gz"},
       {"s_1_2.gz"},
       {"Skipped download of http://h/s: s is reserved for this day's merged file"}},
      // Hidden names are the tool's own: the merge's temporary file (here
      // ".-.part" for the day "-") and the downloads' (".s_1_2.gz.part").
      {"a piece that is the merge's temporary file",
       {".-.part.gz", "-_1_2.gz"},
       {"-_1_2.gz"},
       {"Skipped download of http://h/.-.part.gz: .-.part.gz is a hidden name, which only the "
        "tool's own temporary files take"}},
      {"a download that is another's temporary file",
       {"s_1_2.gz", "x/.s_1_2.gz.part"},
       {"s_1_2.gz"},
       {"Skipped download of http://h/x/.s_1_2.gz.part: .s_1_2.gz.part is a hidden name, which only "
        "the tool's own temporary files take"}},
      {"a login script", {"x/.profile"}, {}, {"Skipped download of http://h/x/.profile: .profile is a "
                                             "hidden name, which only the tool's own temporary files take"}},
      {"no file name",
       {"dir/", "s_1_2.gz"},
       {"s_1_2.gz"},
       {"Skipped download of http://h/dir/: its name ends in \"/\", which leaves no file name"}},
      {"control characters",
       {"s_1_2.gz\n2015/01/01 00:00:00 [ERROR] [x]", "s_2_3\x1b[2J.gz", "s_3_4\x7f.gz", "s_4_5.gz"},
       {"s_4_5.gz"},
       {"Skipped download of http://h/s_1_2.gz\n2015/01/01 00:00:00 [ERROR] [x]: its name holds a "
        "control character",
        "Skipped download of http://h/s_2_3\x1b[2J.gz: its name holds a control character",
        "Skipped download of http://h/s_3_4\x7f.gz: its name holds a control character"}},
      {"another day's file, as a download or a piece",
       {"other_day", "other_day.gz", "s_1_2.gz"},
       {"s_1_2.gz"},
       {"Skipped download of http://h/other_day: other_day is the day file of another day of this run",
        "Skipped download of http://h/other_day.gz: other_day is the day file of another day of this "
        "run"}},
      {"a signed URL is shown without its query",
       {"s_1_2.gz", "s_1_2.gz?auth_key=secret"},
       {"s_1_2.gz"},
       {"Skipped download of http://h/s_1_2.gz: another file of this day is also saved as s_1_2.gz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogItem> items;
    for (const auto& n : c.logNames) {
      LogItem item;
      // A query in the path belongs to the URL only.
      item.LogName = n.substr(0, n.find('?'));
      item.LogPath = "h/" + n;
      items.push_back(item);
    }
    // The second argument holds the day files of the run's other days. It is passed in every case,
    // so it must also leave plans alone that never touch "other_day".
    const DayPlan plan = planDay(items, {"other_day"});
    std::vector<std::string> fetched;
    for (const auto& f : plan.fetches) {
      fetched.push_back(f.name);
      EXPECT_EQ(plan.names.count(f.name), 1u);
    }
    EXPECT_EQ(fetched, c.fetched);
    EXPECT_EQ(plan.skipped, c.skipped);
  }
}

// A manager working in a fresh directory.
class InDir : public ::testing::Test {
 protected:
  InDir() : cd_(dir_.path()) {}

  // Pieces that were all decompressed whole, as a day of that many listed
  // files hands them to the merge; "NAME.gz" is each one's download.
  static DayFiles whole(const std::vector<std::string>& names) {
    // The listed count equals the number of pieces, which makes the day complete. A test of a day
    // that lost files before the merge sets a larger count itself.
    DayFiles day;
    day.listed = names.size();
    for (const auto& n : names) day.pieces.push_back(piece(n, true));
    return day;
  }
  // The fields not set here keep their defaults: the piece counts as created, and its bytes are
  // read from its own file rather than from the day's temporary file.
  static Piece piece(const std::string& name, bool whole) {
    Piece p;
    p.name = name;
    p.whole = whole;
    p.source = name + ".gz";
    return p;
  }

  // Declared before cd_ because members are built in this order and cd_ needs the path. They are
  // destroyed in reverse, so cd_ ends while the directory still exists.
  TempDir dir_;
  ScopedChdir cd_;
  // One manager serves a whole test, so what it remembers about day files already written carries
  // over from one mergeFiles call to the next.
  LogManager lm_;
};

using MergeFiles = InDir;

TEST_F(MergeFiles, ConcatenatesInNameOrderAndRemovesPieces) {
  WriteFile("s_d_2_3", "two\n");
  WriteFile("s_d_1_2", "one\n");
  WriteFile("s_d_3_4", "");  // an empty piece adds nothing and goes like the others
  WriteFile("s_d_10_1", "ten\n");
  // The downloads can be empty because this merge takes its content from the pieces; the .gz files
  // are there to show that they are deleted.
  for (const char* gz : {"s_d_2_3.gz", "s_d_1_2.gz", "s_d_3_4.gz", "s_d_10_1.gz"}) WriteFile(gz, "");
  MergeOutcome outcome;
  const auto logged = Logged(
      [&] { outcome = lm_.mergeFiles(whole({"s_d_2_3", "s_d_3_4", "s_d_1_2", "s_d_10_1"})); });
  // Byte order: "_" sorts after the digits, so 10 comes before 1_.
  EXPECT_EQ(ReadFile("s_d"), "ten\none\ntwo\n");
  // The downloads go once the day file holds them.
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"s_d"});
  EXPECT_EQ(logged, std::vector<std::string>{"[INFO] [merging files...]"});
  EXPECT_EQ(outcome.listed, 4u);
  EXPECT_EQ(outcome.reached, 4u);
  EXPECT_TRUE(outcome.written);
}

// A day without pieces ends before the "merging files" line that the other merges log, so the log
// is empty as well.
TEST_F(MergeFiles, EmptyListTouchesNothing) {
  WriteFile("keep", "x");
  EXPECT_EQ(Logged([&] { lm_.mergeFiles({}); }), std::vector<std::string>{});
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"keep"});
}

TEST_F(MergeFiles, ReplacesExistingFileAndSymlinkWithFreshFile) {
  WriteFile("old_d", "from an earlier run\n");
  WriteFile("p_q_1_2", "new\n");
  lm_.mergeFiles(whole({"p_q_1_2"}));
  EXPECT_EQ(ReadFile("p_q"), "new\n");

  // The day file's name is now a link. Writing through it would overwrite "target", so the merge
  // has to put a new file in place of the link itself.
  WriteFile("target", "must stay\n");
  ASSERT_EQ(symlink("target", "s_t"), 0);
  WriteFile("s_t_1_2", "piece\n");
  // With this umask a newly created file gets 0666 & ~027 = 0640, the mode expected below. The old
  // mask is put back because it applies to the whole process.
  const mode_t old = umask(027);
  lm_.mergeFiles(whole({"s_t_1_2"}));
  umask(old);
  struct stat st;
  // lstat looks at the name itself; stat would follow a link that was still there and report a
  // regular file.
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
  const auto logged = Logged([&] { outcome = lm_.mergeFiles(std::move(day)); });
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[INFO] [merging files...]",
                        "[ERROR] [Merge of a_b_3_x into a_b broke off: open a_b_3_x: no such file or "
                        "directory; a_b_3_x is kept]"}));
  EXPECT_EQ(ReadFile("a_b"), "only\n");
  // The download of a_b_3_x stays because its content is not in the day file. The day file is
  // written although two of three pieces are missing, since no earlier a_b stood there to protect.
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"a_b", "a_b_3_x.gz"}));
  EXPECT_EQ(outcome.reached, 1u);
}

TEST_F(MergeFiles, PieceWhoseCopyBreaksIsReportedAndKept) {
  WriteFile("m_n_1_2", "one\n");
  std::filesystem::create_directory("m_n_2_3");  // opens, but reading it fails
  WriteFile("m_n_3_4", "three\n");
  const auto logged = Logged([&] { lm_.mergeFiles(whole({"m_n_1_2", "m_n_2_3", "m_n_3_4"})); });
  // A broken piece does not stop the merge: the next one follows directly after "one". The copied
  // pieces are removed, and the one that failed stays.
  EXPECT_EQ(ReadFile("m_n"), "one\nthree\n");
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"m_n", "m_n_2_3"}));
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[INFO] [merging files...]",
                        "[ERROR] [Merge of m_n_2_3 into m_n broke off: read m_n_2_3: is a directory; "
                        "m_n_2_3 is kept]"}));
}

// The name comes from the first piece after sorting, not the first handed over, and all pieces go
// into that one file: zz_day_1_2 ends up in aa_day.
TEST_F(MergeFiles, NamedAfterFirstPieceInSortedOrder) {
  WriteFile("zz_day_1_2", "z\n");
  WriteFile("aa_day_1_2", "a\n");
  lm_.mergeFiles(whole({"zz_day_1_2", "aa_day_1_2"}));
  EXPECT_EQ(ReadFile("aa_day"), "a\nz\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"aa_day"});
}

TEST_F(MergeFiles, UnderivableNameKeepsPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string error;
  };
  // Only the first piece in sorted order is asked for a name. "x_y_z" would give "x", but "plain"
  // sorts before it, so the day cannot be merged.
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
    const auto logged = Logged([&] { lm_.mergeFiles(whole(c.pieces)); });
    auto want = c.pieces;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ListDir("."), want);
    EXPECT_EQ(logged, (std::vector<std::string>{"[INFO] [merging files...]", c.error}));
  }
}

TEST_F(MergeFiles, AStandingDayFileIsReplacedOnlyByACompleteDayAtLeastAsLong) {
  // With its newline this is 28 bytes, the number in the "shorter" message. The last case reaches
  // it exactly with 14 + 14 bytes and replaces the file; 4 + 4 = 8 bytes do not.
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
  // Completeness counts apart from length: two pieces of 17 bytes make 34, more than the 28
  // standing, and are still refused when a file is missing or not whole. The missing number is the
  // listed count less the whole pieces, so 3 listed with 2 whole pieces gives "1 of the 3", even
  // though the third never became a piece.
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
    // Collects what a refused merge must leave: the old day file, each download, and the pieces
    // that are not whole. Whole pieces are left out of the list because the merge deletes them;
    // their downloads still hold the same content.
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
    const auto logged = Logged([&] { outcome = lm_.mergeFiles(std::move(day)); });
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
      // Whole pieces count as not reached too when the merge is refused, because no new day file
      // holds them.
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
  // Three files listed and one whole piece make an incomplete day. That would protect a standing
  // "s", but there is none here, so the merge goes ahead.
  day.listed = 3;
  day.pieces = {piece("s_2_3", false), piece("s_1_2", true)};
  const MergeOutcome outcome = lm_.mergeFiles(std::move(day));
  EXPECT_EQ(ReadFile("s"), "one\npartial");
  // s_1_2.gz goes because the day file holds all of its content. s_2_3.gz stays because only part
  // of its content was decoded.
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"s", "s_2_3.gz"}));
  EXPECT_EQ(outcome.listed, 3u);
  EXPECT_EQ(outcome.reached, 1u);
  EXPECT_TRUE(outcome.written);
}

TEST_F(MergeFiles, ADayFileOfAnotherDayOfTheRunIsNeverReplaced) {
  // The manager notes which day wrote a day file, so the current day must be set before each merge
  // for the ownership check to work.
  lm_.SetCurrentDay("2024-01-01");
  WriteFile("d_2024_01_01_2200_2300", "day one\n");
  lm_.mergeFiles(whole({"d_2024_01_01_2200_2300"}));
  ASSERT_EQ(ReadFile("d_2024_01_01"), "day one\n");

  // The next day's first piece is the hour that ends at its midnight.
  lm_.SetCurrentDay("2024-01-02");
  WriteFile("d_2024_01_01_2300_2400", "last hour of day one, longer\n");
  WriteFile("d_2024_01_01_2300_2400.gz", "its download");
  WriteFile("d_2024_01_02_0000_0100", "day two\n");
  WriteFile("d_2024_01_02_0000_0100.gz", "its download");
  MergeOutcome outcome;
  // Sorted, d_2024_01_01_2300_2400 comes first, so this merge derives d_2024_01_01, the file day
  // one wrote. The new content is complete and longer, so the length rule would let it through;
  // the refusal rests on the other day's ownership alone.
  const auto logged =
      Logged([&] { outcome = lm_.mergeFiles(whole({"d_2024_01_02_0000_0100", "d_2024_01_01_2300_2400"})); });
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[INFO] [merging files...]",
                        "[ERROR] [Cannot merge into d_2024_01_01: another day of this run wrote it; the "
                        "downloaded files are kept]"}));
  EXPECT_EQ(ReadFile("d_2024_01_01"), "day one\n");
  // Here the whole pieces stay as well as the downloads, unlike the refusal that protects a longer
  // day file, which deletes whole pieces.
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"d_2024_01_01", "d_2024_01_01_2300_2400",
                                                    "d_2024_01_01_2300_2400.gz", "d_2024_01_02_0000_0100",
                                                    "d_2024_01_02_0000_0100.gz"}));
  EXPECT_FALSE(outcome.written);

  // The same day asked for again is no other day.
  lm_.SetCurrentDay("2024-01-01");
  // Longer than the standing "day one\n", so the length rule does not get in the way of the same
  // day's second merge.
  WriteFile("d_2024_01_01_2200_2300", "day one again\n");
  lm_.mergeFiles(whole({"d_2024_01_01_2200_2300"}));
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
    // Giving a file to another owner takes root, so without it the owner checks below just compare
    // the caller's own ids. The second stat is needed because chown has changed what the first one
    // read.
    if (c.otherGroup && geteuid() == 0) {
      ASSERT_EQ(chown("s", 65534, 65534), 0);
      ASSERT_EQ(stat("s", &before), 0);
    }
    WriteFile("s_1_2", "new day\n");
    // With an empty umask a plainly created file would get 0666, which is none of the tested
    // modes. A match can then come only from the mode of the replaced file.
    const mode_t old = umask(0);
    lm_.mergeFiles(whole({"s_1_2"}));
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
  lm_.mergeFiles(whole({"s_1_2"}));
  struct stat st;
  ASSERT_EQ(stat("s", &st), 0);
  // 04755 & 0666 = 0644: the read and write bits are carried over, while set-user-ID and execute
  // are dropped.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(MergeFiles, WritesATemporaryFileAndRenamesIt) {
  // A stale temporary file of a killed run, here a link to a file elsewhere,
  // is replaced; its target is untouched.
  TempDir elsewhere;
  WriteFile(elsewhere.file("t"), "elsewhere\n");
  ASSERT_EQ(symlink(elsewhere.file("t").c_str(), ".p_q.part"), 0);
  WriteFile("p_q", "old day\n");
  // Both contents are 8 bytes long, and a new day file as long as the old one may replace it.
  WriteFile("p_q_1_2", "new day\n");
  lm_.mergeFiles(whole({"p_q_1_2"}));
  EXPECT_EQ(ReadFile("p_q"), "new day\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"p_q"});
  EXPECT_EQ(ReadFile(elsewhere.file("t")), "elsewhere\n");

  // A day file name taken by one of the day's own files is not merged into.
  WriteFile("p_q_1_2", "piece, longer\n");
  DayFiles day = whole({"p_q_1_2"});
  // The merge derives "p_q" from "p_q_1_2" and finds it among the day's own names. The piece is
  // complete and longer than the standing file, so this clash is the only ground for refusing.
  day.names = {"p_q", "p_q_1_2"};
  const auto logged = Logged([&] { lm_.mergeFiles(std::move(day)); });
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[INFO] [merging files...]",
                        "[ERROR] [Cannot merge into p_q: a file of this day also writes p_q; the "
                        "pieces are kept]"}));
  EXPECT_EQ(ReadFile("p_q"), "new day\n");
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"p_q", "p_q_1_2"}));
}

using DecompressExecute = InDir;

TEST_F(DecompressExecute, Outcomes) {
  const std::string text = "GET /index.html 200\nGET /a.css 200\n";
  struct Case {
    std::string body;          // the compressed file's content
    bool whole;                // every member verified
    std::string out;           // content of x afterwards
    std::string errorTail;     // the [ERROR] line, if any
  };
  const std::string gz = Gzip(text);
  // Concatenated gzip members are inflated one after another into the same output. A member ends
  // in an 8-byte trailer, a checksum and then the length; cutting 4 bytes removes the length, so
  // all the text comes out but the result must not count as whole.
  const std::vector<Case> cases = {
      {gz, true, text, ""},
      {gz + Gzip("second member\n"), true, text + "second member\n", ""},
      {"<html><body>404</body></html>", false, "",
       "[ERROR] [Decompress file x.gz failed: gzip: invalid header; x.gz is kept]"},
      {"", false, "", "[ERROR] [Decompress file x.gz failed: EOF; x.gz is kept]"},
      {gz.substr(0, gz.size() - 4), false, text,
       "[ERROR] [Decompress file x.gz failed: unexpected EOF; x.gz is kept]"},
  };
  for (const auto& c : cases) {
    TempDir sub;
    ScopedChdir cd(sub.path());
    WriteFile("x.gz", c.body);
    bool whole = false;
    const auto logged = Logged([&] { whole = lm_.decompressExecute("x.gz", "x").whole; });
    EXPECT_EQ(whole, c.whole);
    // The compressed file stays either way: the merge removes it once the
    // day file holds its content.
    EXPECT_EQ(ReadFile("x.gz"), c.body);
    EXPECT_EQ(ReadFile("x"), c.out);
    std::vector<std::string> want{"[INFO] [Decompress file x.gz...]"};
    if (!c.errorTail.empty()) want.push_back(c.errorTail);
    EXPECT_EQ(logged, want);
  }
}

// A download that cannot be opened is handled like a damaged one: an error line follows the start
// line, and the output has no content.
TEST_F(DecompressExecute, MissingInputLeavesEmptyOutput) {
  const auto logged = Logged([&] { lm_.decompressExecute("gone.gz", "gone"); });
  EXPECT_EQ(ReadFile("gone"), "");
  EXPECT_EQ(logged, (std::vector<std::string>{"[INFO] [Decompress file gone.gz...]",
                                                "[ERROR] [Decompress file gone.gz failed: open gone.gz: no "
                                                "such file or directory; gone.gz is kept]"}));
}

}  // namespace
}  // namespace cdnlog::cdnmanagement

namespace cdnlog::cdnmanagement {
namespace {

using DecompressIntoDayFile = InDir;

TEST_F(DecompressIntoDayFile, BytesThatFillTheRegionGoThereAndAnyOthersToThePiece) {
  const std::string text = "GET /index.html 200\nGET /a.css 200\n";
  const std::string gz = Gzip(text);
  struct Case {
    std::string name;
    std::string body;
    uint64_t regionSize;
    bool whole, inDayFile;
    std::string piece;  // the piece's own file afterwards
  };
  // The text is 35 bytes. A region of 35 takes it exactly; two members give 70 bytes, and all 70
  // go to the piece, not just the excess. In a region of 36 the text would leave a one-byte gap,
  // so it goes to the piece too. The cut file fills its region, but its member is not verified, so
  // the bytes end up in the piece as well.
  const std::vector<Case> cases = {
      {"as announced", gz, text.size(), true, true, ""},
      {"more than announced", gz + Gzip(text), text.size(), true, false, text + text},
      {"fewer than announced", gz, text.size() + 1, true, false, text},
      {"cut short", gz.substr(0, gz.size() - 4), text.size(), false, false, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir sub;
    ScopedChdir cd(sub.path());
    WriteFile("x.gz", c.body);
    platform::File temp;
    ASSERT_EQ(platform::CreateFile(".d.part", temp, true), std::nullopt);
    ASSERT_EQ(platform::WriteAll(temp.fd(), "HEAD", 4, ""), std::nullopt);  // another piece's place
    // The region starts at offset 4, right behind "HEAD". Writing at any other position would
    // damage those bytes or move the text, which the last check in the loop would show.
    const Region region{temp.fd(), 4, c.regionSize, ".d.part"};
    Decompressed result;
    Logged([&] { result = lm_.decompressExecute("x.gz", "x", &region); });
    EXPECT_EQ(result.whole, c.whole);
    EXPECT_EQ(result.inDayFile, c.inDayFile);
    EXPECT_EQ(ReadFile("x"), c.piece);
    EXPECT_EQ(ReadFile("x.gz"), c.body);
    // The temporary file is compared only when the region is in use; after a fallback the piece's
    // own file is the one that counts.
    if (c.inDayFile) {
      EXPECT_EQ(ReadFile(".d.part"), "HEAD" + text);
    }
  }
}

TEST_F(MergeFiles, PiecesInTheDayFileAreRenamedOrPutBackForAPlainMerge) {
  // Three pieces laid out in the temporary file; the second did not fit its
  // place and is in its own file.
  const auto laidOut = [](bool secondFits) {
    DayFiles day;
    // The lambda returns a value, so it has to use EXPECT: the ASSERT macros return without one
    // and would not compile here.
    EXPECT_EQ(platform::CreateFile(".a_b.part", day.temp, true), std::nullopt);
    EXPECT_EQ(platform::WriteAll(day.temp.fd(), "one\ntwo\nthree\n", 14, ""), std::nullopt);
    WriteFile("a_b_1_x", "");
    WriteFile("a_b_2_x", secondFits ? "" : "two, longer than its place\n");
    WriteFile("a_b_3_x", "");
    for (const char* gz : {"a_b_1_x.gz", "a_b_2_x.gz", "a_b_3_x.gz"}) WriteFile(gz, "");
    day.listed = 3;
    // After the two flags come offset and length: "one\n" is 4 bytes at 0, "two\n" 4 at 4, and
    // "three\n" 6 at 8, together the 14 bytes written above. The pieces are handed over out of
    // order, so position has to come from the offsets or from sorting. When the second does not
    // fit, its place still holds the stale "two\n", which must not reach the day file.
    day.pieces = {{"a_b_3_x", true, true, 8, 6, "a_b_3_x.gz"}, {"a_b_1_x", true, true, 0, 4, "a_b_1_x.gz"},
                  {"a_b_2_x", true, secondFits, 4, 4, "a_b_2_x.gz"}};
    return day;
  };
  lm_.mergeFiles(laidOut(true));
  EXPECT_EQ(ReadFile("a_b"), "one\ntwo\nthree\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"a_b"});

  // Pieces one and three now come from the temporary file and piece two from its own file. The
  // result is 4 + 27 + 6 = 37 bytes, so it may replace the 14-byte a_b left by the first merge.
  lm_.mergeFiles(laidOut(false));
  EXPECT_EQ(ReadFile("a_b"), "one\ntwo, longer than its place\nthree\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"a_b"});
}

}  // namespace
}  // namespace cdnlog::cdnmanagement
