#include "cli/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(ResolveKeyPair, AFileThatCannotBeReadIsAnErrorThatNamesItNotItsValue) {
  TempDir creds;
  WriteFile(creds.file("id"), "the-id\n");
  ASSERT_EQ(mkdir(creds.file("secret").c_str(), 0700), 0);  // read() fails: EISDIR
  const auto env = [&](const char* name) -> const char* {
    return std::string_view(name) == "CREDENTIALS_DIRECTORY" ? creds.path().c_str() : nullptr;
  };
  ParseOutcome parsed = ParseCommandLine({"cdnlog"}, "h");
  const MaybeError err = ResolveKeyPair(parsed, env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "cannot read the access key secret: read " + creds.file("secret") + ": is a directory");

  // A key given another way does not read the file at all.
  ParseOutcome given = ParseCommandLine({"cdnlog", "-secret", "s"}, "h");
  EXPECT_FALSE(ResolveKeyPair(given, env));
  EXPECT_EQ(given.settings.accessKeyId, "the-id");
}

TEST(WithoutTrailingNewline, OneNewlineOnly) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"k", "k"}, {"k\n", "k"}, {"k\r\n", "k"}, {"k\n\n", "k\n"}, {"k\r", "k\r"}, {"\n", ""}, {"", ""},
      {" k \n", " k "},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutTrailingNewline(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace cdnlog::cli
