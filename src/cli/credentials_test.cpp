/*
 * Checks where the key pair is taken from, which kinds of file pass as a credentials file, and how
 * a value is erased from the environment. The ResolveKeyPair tests run ParseCommandLine first,
 * since its idGiven and secretGiven decide which keys are looked up at all. They then pass a
 * lambda in place of getenv, so the process's own environment plays no part in them. The
 * RemoveFromEnvironment test does change the real environment.
 */
#include "cli/credentials.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "support/support.h"

namespace cdnlog::cli {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(ResolveKeyPair, OptionThenEnvironmentThenCredentialsDirectory) {
  TempDir creds;
  WriteFile(creds.file("id"), "dir-id\n");
  WriteFile(creds.file("secret"), "dir-secret\r\n");
  TempDir half;  // a directory with only the id
  WriteFile(half.file("id"), "half-id");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string id, secret;
  };
  // In the first two rows the other sources are filled as well, so a lookup that ignored idGiven
  // or secretGiven would show as "env-id" or "dir-secret". The newline after "env-id" checks that
  // a variable is trimmed as a file is.
  const std::vector<Case> cases = {
      {"options", {"-id", "opt-id", "-secret", "opt-secret"},
       {{"CDNLOG_ACCESS_KEY_ID", "env-id"}, {"CREDENTIALS_DIRECTORY", creds.path()}},
       "opt-id", "opt-secret"},
      {"an option given empty still wins", {"-id=", "-secret", ""},
       {{"CDNLOG_ACCESS_KEY_ID", "env-id"}, {"CREDENTIALS_DIRECTORY", creds.path()}}, "", ""},
      {"environment over directory", {},
       {{"CDNLOG_ACCESS_KEY_ID", "env-id\n"}, {"CDNLOG_ACCESS_KEY_SECRET", "env-secret"},
        {"CREDENTIALS_DIRECTORY", creds.path()}},
       "env-id", "env-secret"},
      {"an empty variable is as unset", {},
       {{"CDNLOG_ACCESS_KEY_ID", ""}, {"CREDENTIALS_DIRECTORY", creds.path()}}, "dir-id", "dir-secret"},
      {"each key on its own", {"-secret", "opt-secret"},
       {{"CREDENTIALS_DIRECTORY", creds.path()}}, "dir-id", "opt-secret"},
      {"a missing file is no source", {}, {{"CREDENTIALS_DIRECTORY", half.path()}}, "half-id", ""},
      {"nothing anywhere", {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Options are read from index 1 on, so a program name has to stand at index 0.
    args.insert(args.begin(), "cdnlog");
    ParseOutcome parsed = ParseCommandLine(args, "h");
    ASSERT_EQ(parsed.kind, ParseOutcome::Kind::kOk);
    const MaybeError err = ResolveKeyPair(parsed, [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(parsed.settings.accessKeyId, c.id);
    EXPECT_EQ(parsed.settings.accessKeySecret, c.secret);
  }
}

TEST(ResolveKeyPair, OnlyARegularFileIsReadAndNothingBlocks) {
  // Each kind of entry under the name "secret"; the id is a plain file.
  struct Case {
    std::string kind;
    // Puts the entry at `path`. It returns void because the ASSERT macros expand to a plain
    // return; a failed one leaves only the lambda, not the test.
    std::function<void(const std::string& path)> make;
    std::string error;  // after "cannot read the access key secret: "; "" to read it
  };
  TempDir elsewhere;
  WriteFile(elsewhere.file("key"), "linked-secret\n");
  const std::vector<Case> cases = {
      {"a regular file", [](const std::string& p) { WriteFile(p, "plain-secret\n"); }, ""},
      {"a link to a regular file",
       [&](const std::string& p) { ASSERT_EQ(symlink(elsewhere.file("key").c_str(), p.c_str()), 0); }, ""},
      // Without O_NONBLOCK the open of a FIFO with no writer would wait forever.
      {"a FIFO with no writer", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"a directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       "is not a regular file"},
      {"a link to a device", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "is not a regular file"},
      {"a socket",
       [](const std::string& p) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         // Strictly less, because the copy below takes size() + 1 bytes to bring the terminating
         // NUL along.
         ASSERT_LT(p.size(), sizeof a.sun_path);
         std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
         // bind is what creates the entry on disk; no listen is needed, as only the kind of file
         // matters.
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         close(fd);  // the socket file stays
       },
       "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir creds;
    WriteFile(creds.file("id"), "the-id\n");
    c.make(creds.file("secret"));
    // Only the directory is set, so both key variables come back as nullptr and each key has to
    // come from its file.
    const auto env = [&](const char* name) -> const char* {
      return std::string_view(name) == "CREDENTIALS_DIRECTORY" ? creds.path().c_str() : nullptr;
    };
    ParseOutcome parsed = ParseCommandLine({"cdnlog"}, "h");
    const auto start = std::chrono::steady_clock::now();
    const MaybeError err = ResolveKeyPair(parsed, env);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err->message;
      EXPECT_EQ(parsed.settings.accessKeySecret,
                c.kind == "a regular file" ? "plain-secret" : "linked-secret");
      continue;
    }
    // The exact wording matters for the link to /dev/zero: had it been read up to the size limit,
    // the error would speak of its length, not of the kind of file.
    ASSERT_TRUE(err);
    // The message names the file, never a value.
    EXPECT_EQ(err->message, "cannot read the access key secret: " + creds.file("secret") + " " + c.error);

    // A key given another way does not read the file at all.
    ParseOutcome given = ParseCommandLine({"cdnlog", "-secret", "s"}, "h");
    // The refused entry still stands under "secret", so success shows that secretGiven kept it
    // from being opened, while the id was still fetched from its own file.
    EXPECT_FALSE(ResolveKeyPair(given, env));
    EXPECT_EQ(given.settings.accessKeyId, "the-id");
  }
  // The id's file is checked the same way.
  TempDir creds;
  // The id is resolved first, so its error ends the call before the missing secret file is looked
  // for.
  ASSERT_EQ(mkfifo(creds.file("id").c_str(), 0600), 0);
  ParseOutcome parsed = ParseCommandLine({"cdnlog"}, "h");
  const MaybeError err = ResolveKeyPair(parsed, [&](const char* name) -> const char* {
    return std::string_view(name) == "CREDENTIALS_DIRECTORY" ? creds.path().c_str() : nullptr;
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "cannot read the access key id: " + creds.file("id") + " is not a regular file");
}

TEST(RemoveFromEnvironment, TheValueIsWipedInPlaceAndTheVariableGone) {
  // putenv puts this very buffer into the environment, as the initial
  // environment's strings stand there: the wipe must reach it.
  static char entry[] = "CDNLOG_TEST_KEY=s3cr3t-value";
  // putenv keeps the pointer and makes no copy, so the buffer has to be writable and outlive the
  // test, hence a static array and not a literal.
  ASSERT_EQ(putenv(entry), 0);
  ASSERT_STREQ(getenv("CDNLOG_TEST_KEY"), "s3cr3t-value");
  RemoveFromEnvironment("CDNLOG_TEST_KEY");
  EXPECT_EQ(getenv("CDNLOG_TEST_KEY"), nullptr);
  // The name and its '=' take 16 characters and stay as they were; only what follows is
  // overwritten.
  EXPECT_EQ(std::string(entry, 16), "CDNLOG_TEST_KEY=");
  // sizeof entry is 29 with its terminating NUL, so 29 - 17 = 12 bytes are compared, the length of
  // the value.
  EXPECT_EQ(std::string(entry + 16, sizeof entry - 17), std::string(sizeof entry - 17, '\0'));
  // A variable that is not set is no fault.
  RemoveFromEnvironment("CDNLOG_TEST_KEY");
}

TEST(WithoutTrailingNewline, OneNewlineOnly) {
  struct Case {
    std::string in, out;
  };
  // "k\n\n" loses one newline only, and a lone "\r" stays because it is dropped only in front of
  // "\n". Spaces are part of the value.
  const std::vector<Case> cases = {
      {"k", "k"}, {"k\n", "k"}, {"k\r\n", "k"}, {"k\n\n", "k\n"}, {"k\r", "k\r"}, {"\n", ""}, {"", ""},
      {" k \n", " k "},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutTrailingNewline(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace cdnlog::cli
