#include "cdnmanagement/logmanagement.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/support.h"

namespace cdnlog::cdnmanagement {
namespace {

using testing_support::FileExists;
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
  const auto nul = std::string("a\0b.gz", 6);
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
      {"a piece that is the merge's temporary file",
       // "-" sorts before ".", so "-_1_2" is the first piece and names the day "-".
       {".-.part.gz", "-_1_2.gz"},
       {"-_1_2.gz"},
       {"Skipped download of http://h/.-.part.gz: .-.part is reserved for this day's merged file"}},
      {"a download that is the merge's temporary file",
       {"-_1_2.gz", ".-.part"},
       {"-_1_2.gz"},
       {"Skipped download of http://h/.-.part: .-.part is reserved for this day's merged file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogItem> items;
    for (const auto& n : c.logNames) {
      LogItem item;
      item.LogName = n;
      item.LogPath = "h/" + n;
      items.push_back(item);
    }
    const DayPlan plan = planDay(items);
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

  // Pieces that were all decompressed whole, as a day hands them to the merge.
  static DayFiles whole(const std::vector<std::string>& names) {
    DayFiles day;
    for (const auto& n : names) day.pieces.push_back({n, true});
    return day;
  }

  TempDir dir_;
  ScopedChdir cd_;
  LogManager lm_;
};

using MergeFiles = InDir;

TEST_F(MergeFiles, ConcatenatesInNameOrderAndRemovesPieces) {
  WriteFile("s_d_2_3", "two\n");
  WriteFile("s_d_1_2", "one\n");
  WriteFile("s_d_3_4", "");  // an empty piece adds nothing and goes like the others
  WriteFile("s_d_10_1", "ten\n");
  const auto logged = Logged([&] { lm_.mergeFiles(whole({"s_d_2_3", "s_d_3_4", "s_d_1_2", "s_d_10_1"})); });
  // Byte order: "_" sorts after the digits, so 10 comes before 1_.
  EXPECT_EQ(ReadFile("s_d"), "ten\none\ntwo\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"s_d"});
  EXPECT_EQ(logged, std::vector<std::string>{"[INFO] [merging files...]"});
}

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

  WriteFile("target", "must stay\n");
  ASSERT_EQ(symlink("target", "s_t"), 0);
  WriteFile("s_t_1_2", "piece\n");
  const mode_t old = umask(027);
  lm_.mergeFiles(whole({"s_t_1_2"}));
  umask(old);
  struct stat st;
  ASSERT_EQ(lstat("s_t", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile("s_t"), "piece\n");
  EXPECT_EQ(ReadFile("target"), "must stay\n");
}

TEST_F(MergeFiles, PieceThatCannotBeOpenedIsLeftOut) {
  WriteFile("a_b_2_x", "only\n");
  lm_.mergeFiles(whole({"a_b_1_x", "a_b_2_x", "a_b_3_x"}));  // 1 and 3 were never created
  EXPECT_EQ(ReadFile("a_b"), "only\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"a_b"});
}

TEST_F(MergeFiles, PieceWhoseCopyBreaksIsReportedAndKept) {
  WriteFile("m_n_1_2", "one\n");
  std::filesystem::create_directory("m_n_2_3");  // opens, but reading it fails
  WriteFile("m_n_3_4", "three\n");
  const auto logged = Logged([&] { lm_.mergeFiles(whole({"m_n_1_2", "m_n_2_3", "m_n_3_4"})); });
  EXPECT_EQ(ReadFile("m_n"), "one\nthree\n");
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"m_n", "m_n_2_3"}));
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].rfind("[ERROR] [Merge of m_n_2_3 into m_n broke off: ", 0), 0u) << logged[1];
  EXPECT_NE(logged[1].find("is a directory; m_n_2_3 is kept]"), std::string::npos) << logged[1];
}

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
  const std::vector<Case> cases = {
      {{"a_b", "a_c"}, "[ERROR] [open : no such file or directory]"},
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

TEST_F(MergeFiles, DayFileIsReplacedOnlyByADayWithAWholePiece) {
  // Every piece failed to decompress (the files now answer with error pages):
  // a good day file from an earlier run stays, and so do the pieces.
  WriteFile("s", "the good day\n");
  WriteFile("s_1_2", "");
  WriteFile("s_2_3", "partial");
  const auto failed = [] {
    DayFiles day;
    day.pieces = {{"s_1_2", false}, {"s_2_3", false}};
    return day;
  };
  const auto logged = Logged([&] { lm_.mergeFiles(failed()); });
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[INFO] [merging files...]",
                        "[ERROR] [No piece of this day was decompressed whole; the existing s is kept, "
                        "and so are the pieces]"}));
  EXPECT_EQ(ReadFile("s"), "the good day\n");
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"s", "s_1_2", "s_2_3"}));

  // With no day file there is nothing to keep: what was decoded is merged,
  // and the failed pieces go once the day file is in place. One whole piece
  // is enough to replace an existing day file.
  std::filesystem::remove("s");
  lm_.mergeFiles(failed());
  EXPECT_EQ(ReadFile("s"), "partial");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"s"});

  WriteFile("s_1_2", "one\n");
  WriteFile("s_2_3", "partial");
  DayFiles mixed;
  mixed.pieces = {{"s_2_3", false}, {"s_1_2", true}};
  lm_.mergeFiles(std::move(mixed));
  EXPECT_EQ(ReadFile("s"), "one\npartial");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"s"});
}

TEST_F(MergeFiles, WritesATemporaryFileAndRenamesIt) {
  // A stale temporary file of a killed run, here a link to a file elsewhere,
  // is replaced; its target is untouched.
  TempDir elsewhere;
  WriteFile(elsewhere.file("t"), "elsewhere\n");
  ASSERT_EQ(symlink(elsewhere.file("t").c_str(), ".p_q.part"), 0);
  WriteFile("p_q", "old day\n");
  WriteFile("p_q_1_2", "new day\n");
  lm_.mergeFiles(whole({"p_q_1_2"}));
  EXPECT_EQ(ReadFile("p_q"), "new day\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"p_q"});
  EXPECT_EQ(ReadFile(elsewhere.file("t")), "elsewhere\n");

  // A day file name taken by one of the day's own files is not merged into.
  WriteFile("p_q_1_2", "piece\n");
  DayFiles day = whole({"p_q_1_2"});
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
    bool gzKept;               // x.gz still there afterwards
    std::string out;           // content of x afterwards
    std::string errorTail;     // the [ERROR] line, if any
  };
  const std::string gz = Gzip(text);
  const std::vector<Case> cases = {
      {gz, false, text, ""},
      {gz + Gzip("second member\n"), false, text + "second member\n", ""},
      {"<html><body>404</body></html>", true, "", "[ERROR] [gzip: invalid header]"},
      {"", true, "", "[ERROR] [EOF]"},
      {gz.substr(0, gz.size() - 4), true, text,
       "[ERROR] [Decompress file x.gz failed: unexpected EOF; x.gz is kept]"},
  };
  for (const auto& c : cases) {
    TempDir sub;
    ScopedChdir cd(sub.path());
    WriteFile("x.gz", c.body);
    bool whole = false;
    const auto logged = Logged([&] { whole = lm_.decompressExecute("x.gz", "x").whole; });
    EXPECT_EQ(whole, !c.gzKept);
    EXPECT_EQ(FileExists("x.gz"), c.gzKept);
    if (c.gzKept) {
      EXPECT_EQ(ReadFile("x.gz"), c.body);
    }
    EXPECT_EQ(ReadFile("x"), c.out);
    std::vector<std::string> want{"[INFO] [Decompress file x.gz...]"};
    if (!c.errorTail.empty()) want.push_back(c.errorTail);
    EXPECT_EQ(logged, want);
  }
}

TEST_F(DecompressExecute, MissingInputLeavesEmptyOutput) {
  const auto logged = Logged([&] { lm_.decompressExecute("gone.gz", "gone"); });
  EXPECT_EQ(ReadFile("gone"), "");
  EXPECT_EQ(logged, (std::vector<std::string>{"[INFO] [Decompress file gone.gz...]",
                                                "[ERROR] [open gone.gz: no such file or directory]"}));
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
    const Region region{temp.fd(), 4, c.regionSize};
    Decompressed result;
    Logged([&] { result = lm_.decompressExecute("x.gz", "x", &region); });
    EXPECT_EQ(result.whole, c.whole);
    EXPECT_EQ(result.inDayFile, c.inDayFile);
    EXPECT_EQ(ReadFile("x"), c.piece);
    EXPECT_EQ(FileExists("x.gz"), !c.whole);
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
    EXPECT_EQ(platform::CreateFile(".a_b.part", day.temp, true), std::nullopt);
    EXPECT_EQ(platform::WriteAll(day.temp.fd(), "one\ntwo\nthree\n", 14, ""), std::nullopt);
    WriteFile("a_b_1_x", "");
    WriteFile("a_b_2_x", secondFits ? "" : "two, longer than its place\n");
    WriteFile("a_b_3_x", "");
    day.pieces = {{"a_b_3_x", true, true, 8, 6}, {"a_b_1_x", true, true, 0, 4},
                  {"a_b_2_x", true, secondFits, 4, 4}};
    return day;
  };
  lm_.mergeFiles(laidOut(true));
  EXPECT_EQ(ReadFile("a_b"), "one\ntwo\nthree\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"a_b"});

  lm_.mergeFiles(laidOut(false));
  EXPECT_EQ(ReadFile("a_b"), "one\ntwo, longer than its place\nthree\n");
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"a_b"});
}

}  // namespace
}  // namespace cdnlog::cdnmanagement
