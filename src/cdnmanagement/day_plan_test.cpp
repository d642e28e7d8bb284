/*
 * Checks the rules that turn a listed log name into names on disk, and the plan that keeps two
 * items of a day from writing one file. The name helpers are pure, so the first two tests feed
 * them literal strings and compare what comes back. The last test builds listing items from short
 * names, runs planDay on them, and compares what is fetched and the exact message for what is left
 * out. Nothing here touches a disk or the network, and no state passes from one case to the next.
 */
#include "cdnmanagement/day_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cdnlog::cdnmanagement {
namespace {

TEST(Names, LocalDecompressedAndMerged) {
  struct Case {
    std::string logName, local, decompressed;
  };
  // Only the part after the last "/" survives, so "../../etc/z.gz" becomes plain "z.gz" and "dir/"
  // becomes empty. The piece is then cut at the last ".", which for ".gz" is its first byte and
  // leaves nothing.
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

  // `ok` and `dest` are separate because an empty name has two causes: no "_" at all (`ok` false),
  // or exactly one, where dropping the last two fields leaves none (`ok` true).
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
    // Starts as the opposite of what is expected, so the check below passes only if mergedName
    // sets it.
    bool ok = !c.ok;
    EXPECT_EQ(mergedName(c.first, ok), c.dest) << c.first;
    EXPECT_EQ(ok, c.ok) << c.first;
  }
}

TEST(Names, EveryValidNameHasATemporaryNameThatIsValidToo) {
  // Short names keep the plain form; one near the limit of 255 bytes gets a
  // form of the same length at most, which differs for names that differ
  // only past the cut, and is the same in every run.
  EXPECT_EQ(downloadTempName("x.gz"), ".x.gz.part");
  EXPECT_EQ(mergeTempName("site_day"), ".site_day.part");
  // The longest name that keeps the plain form: "." and ".part" add 6 bytes, and 249 + 6 is
  // exactly 255.
  const std::string fits(249, 'a');
  EXPECT_EQ(downloadTempName(fits), "." + fits + ".part");
  // Both are 253 bytes and differ only in the last one, far past the cut. The tail of "~", 16 hex
  // digits and ".part" takes 22 bytes and the dot 1, so 255 - 23 = 232 bytes of the name are kept.
  const std::string a = std::string(250, 'a') + ".gz", b = std::string(250, 'a') + ".gx";
  const std::string ta = downloadTempName(a), tb = downloadTempName(b);
  for (const std::string& t : {ta, tb}) {
    EXPECT_LE(t.size(), 255u) << t;
    EXPECT_EQ(t[0], '.');
    EXPECT_TRUE(t.ends_with(".part")) << t;
  }
  // The kept 232 bytes are the same in both, so only the hash, taken over the whole name, tells
  // them apart.
  EXPECT_NE(ta, tb);
  EXPECT_EQ(ta, downloadTempName(a));
  // A cut never splits a UTF-8 character.
  std::string wide;
  while (wide.size() < 252) wide += "\xc3\xa9";
  const std::string tw = downloadTempName(wide);
  // The name itself holds no "~", so this one begins the tail.
  const size_t tilde = tw.rfind('~');
  ASSERT_NE(tilde, std::string::npos);
  // Less the leading dot, the index is the count of name bytes kept, 232 here. Each character
  // takes two bytes, so an odd count would mean half of one was left.
  EXPECT_EQ((tilde - 1) % 2, 0u) << tw;
}

TEST(PlanDay, ItemsThatWouldShareANameOnDiskAreLeftOut) {
  struct Case {
    std::string name;
    std::vector<std::string> logNames;  // LogPath is "h/" + LogName
    std::vector<std::string> fetched;   // local names, in order
    // Items refused for the day file's name come after all others, since planDay drops them in a
    // second pass.
    std::vector<std::string> skipped;   // the messages, in order
  };
  // The length is given because a plain C string would end at the NUL and make this "a", the very
  // name its case lists next.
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
       {"Skipped download of http://h/dir/: its name ends in \"/\" and leaves no file name"}},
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
    // Every case runs with "other_day" already taken by another day; only the case that lists that
    // name meets it.
    const DayPlan plan = planDay(items, {"other_day"}, "http");
    std::vector<std::string> fetched;
    for (const auto& f : plan.fetches) {
      fetched.push_back(f.name);
      // An item dropped for the day file also loses its names, so this checks that those still
      // fetched kept theirs.
      EXPECT_EQ(plan.names.count(f.name), 1u);
    }
    EXPECT_EQ(fetched, c.fetched);
    std::vector<std::string> skipped;
    for (const FileFailure& f : plan.skipped) skipped.push_back(f.reason);
    EXPECT_EQ(skipped, c.skipped);
  }
}

}  // namespace
}  // namespace cdnlog::cdnmanagement
