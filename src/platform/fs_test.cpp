/*
 * Checks the file operations against a real file system, comparing both the returned errors and
 * what is left on disk afterwards. The tests work in a fresh TempDir made current by ScopedChdir,
 * so short relative names such as "x" land there. A second TempDir stands for files outside the
 * run, which must come through unchanged. The lock test adds a thread, because its subject is one
 * holder blocking another.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/support.h"

namespace cdnlog::platform {
namespace {

using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::ScopedChdir;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(CreateFile, ReplacesWhateverStandsUnderTheNameWithoutFollowingIt) {
  struct Case {
    std::string name;
    std::function<void(const TempDir& elsewhere)> plant;  // puts something under "x"
  };
  // An ASSERT inside a plant lambda returns from that lambda only, so a failed setup marks the
  // test failed but the case still runs on.
  const std::vector<Case> cases = {
      {"nothing", [](const TempDir&) {}},
      {"a file", [](const TempDir&) { WriteFile("x", "old content\n"); }},
      {"a symbolic link to a file elsewhere",
       [](const TempDir& e) { ASSERT_EQ(symlink(e.file("target").c_str(), "x"), 0); }},
      {"a dangling symbolic link",
       [](const TempDir& e) { ASSERT_EQ(symlink(e.file("new").c_str(), "x"), 0); }},
      {"a hard link to a file elsewhere",
       [](const TempDir& e) { ASSERT_EQ(link(e.file("target").c_str(), "x"), 0); }},
      {"an empty directory", [](const TempDir&) { std::filesystem::create_directory("x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, elsewhere;
    WriteFile(elsewhere.file("target"), "outside\n");
    ScopedChdir cd(dir.path());
    c.plant(elsewhere);

    // With umask 027 the default mode 0666 becomes 0640, the value checked below. The umask
    // belongs to the whole process, so it is put back before the first ASSERT that could leave the
    // test early.
    const mode_t old = umask(027);
    File f;
    const MaybeError err = CreateFile("x", f);
    umask(old);
    ASSERT_EQ(err, std::nullopt);
    ASSERT_EQ(WriteAll(f.fd(), "new\n", 4, "x"), std::nullopt);
    ASSERT_EQ(f.Close("x"), std::nullopt);

    struct stat st;
    ASSERT_EQ(lstat("x", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Writing through the planted hard link would leave a count of 2; 1 means a new inode.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(ReadFile("x"), "new\n");
    // For the dangling link, a followed create would have made "new" here.
    EXPECT_EQ(ListDir(elsewhere.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(ReadFile(elsewhere.file("target")), "outside\n");
  }
}

TEST(CreateFile, FailsWhereTheNameCannotBeCleared) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  // The subdirectory keeps "full" from being removed as an empty directory, so the exclusive
  // create meets an existing entry.
  std::filesystem::create_directories("full/sub");
  File f;
  EXPECT_EQ(CreateFile("full", f), Error("open full: file exists"));
  EXPECT_EQ(CreateFile("", f), Error("open : no such file or directory"));
  EXPECT_TRUE(std::filesystem::is_directory("full/sub"));
}

TEST(DirectoryLock, SecondHolderWaitsForTheFirst) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  auto first = std::make_unique<DirectoryLock>();
  int waits = 0;
  ASSERT_EQ(first->Acquire([&] { ++waits; }), std::nullopt);
  EXPECT_EQ(waits, 0);

  // flock locks belong to the open directory, so a second lock in this same
  // process conflicts with the first just as another process's would.
  std::atomic<bool> waiting{false}, acquired{false};
  DirectoryLock second;
  std::thread t([&] {
    EXPECT_EQ(second.Acquire([&] { waiting = true; }), std::nullopt);
    acquired = true;
  });
  // Polls for at most 500 × 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // EXPECT, not ASSERT: returning here would destroy a joinable thread, which terminates the
  // process.
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(acquired);
  // Destroying the holder closes its descriptor and frees the lock; this must precede the join, or
  // the join would never return.
  first.reset();  // the first run ends
  t.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(ListDir("."), std::vector<std::string>{});  // no lock file
}

TEST(Rename, ReplacesAFileALinkOrAnEmptyDirectory) {
  TempDir dir, elsewhere;
  ScopedChdir cd(dir.path());
  WriteFile(elsewhere.file("target"), "outside\n");
  ASSERT_EQ(symlink(elsewhere.file("target").c_str(), "day"), 0);
  WriteFile(".day.part", "one\n");
  ASSERT_EQ(Rename(".day.part", "day"), std::nullopt);
  EXPECT_EQ(ReadFile("day"), "one\n");
  EXPECT_EQ(ReadFile(elsewhere.file("target")), "outside\n");

  std::filesystem::remove("day");
  // rename(2) alone refuses to put a file over a directory, even an empty one.
  std::filesystem::create_directory("day");
  WriteFile(".day.part", "two\n");
  ASSERT_EQ(Rename(".day.part", "day"), std::nullopt);
  EXPECT_EQ(ReadFile("day"), "two\n");

  EXPECT_EQ(Rename("missing", "day"), Error("rename missing to day: no such file or directory"));
}

TEST(RemoveQuietlyAll, RemovesTheNamesThatStandAndLeavesEverythingElse) {
  TempDir dir;
  ScopedChdir in(dir.path());
  WriteFile(".a.part", "stale");
  WriteFile("b", "stale piece");
  WriteFile("keep", "not named");
  std::filesystem::create_directory("sub");
  WriteFile("sub/c", "named with its directory");
  ASSERT_EQ(symlink("keep", "link"), 0);
  // "sub/c" is no entry of the working directory itself, yet it must go too.
  RemoveQuietlyAll({".a.part", "b", "absent", "sub/c", "link", ".never.part"});
  // The link itself goes, not what it points to.
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"keep", "sub"}));
  EXPECT_EQ(ListDir("sub"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile("keep"), "not named");
  RemoveQuietlyAll({});
  EXPECT_EQ(ListDir("."), (std::vector<std::string>{"keep", "sub"}));
}

}  // namespace
}  // namespace cdnlog::platform
