/*
 * Checks the command-line parser at two levels: direct calls to ParseCommandLine and its helpers,
 * then runs of the real binary for its exit status and exact output. Most tests walk a table of
 * cases, and those that parse build their argument vector with argv() so that it starts with a
 * program name. The range cases go through ParseCommandLine rather than ExpandDates, so they also
 * pin how an error line is joined to the usage text. The wipe tests parse first, then apply the
 * resulting spans to a writable copy of the same vector, because the span indexes count from
 * argument zero.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "support/support.h"

namespace cdnlog::cli {
namespace {

using testing_support::RunCdnlog;

// Puts a program name at index 0, because the parser takes the whole argument vector; without it
// the first option would stand in that place. The parameter is a copy, so the caller's table entry
// stays as it was. The wipe tests also build their expected vectors with this, which keeps both
// sides the same length.
std::vector<std::string> argv(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "cdnlog");
  return rest;
}

// An empty command line must give kOk, which shows that no option is required. The host comes from
// the argument passed in here, so the check does not depend on the host the build was configured
// with.
TEST(ParseCommandLine, Defaults) {
  const auto out = ParseCommandLine(argv({}), "api.example.net");
  ASSERT_EQ(out.kind, ParseOutcome::Kind::kOk);
  EXPECT_EQ(out.settings.server, "api.example.net");
  EXPECT_EQ(out.settings.port, 80);
  EXPECT_EQ(out.settings.domainName, "");
  EXPECT_EQ(out.settings.logDay, "");
  EXPECT_EQ(out.settings.accessKeyId, "");
  EXPECT_EQ(out.settings.accessKeySecret, "");
}

TEST(ParseCommandLine, AcceptedForms) {
  struct Want {  // the text and port settings
    // The cases fill this by position: {h, 80, "", "-port", "", ""} means that logDay is "-port",
    // so a new member must go at the end or every row must change.
    std::string server;
    int64_t port;
    std::string domainName, logDay, accessKeyId, accessKeySecret;
  };
  struct Case {
    std::vector<std::string> args;
    Want want;
  };
  // The default host for each case. A row that expects h gave no -host; the row that expects "a"
  // shows that the option replaces the default.
  const std::string h = "h.example";
  // The undefined option -x works as a tripwire: if parsing went past the stopping point, the
  // outcome would be kError instead of kOk. In {"-date", "-port", "81"} the text "-port" becomes
  // the date, then "81" is a non-option and ends the parsing, so the port keeps its default 80.
  const std::vector<Case> cases = {
      {{"-host", "a", "--port=81", "-domain=d", "--date", "2015-01-01", "-id", "i", "-secret=s"},
       {"a", 81, "d", "2015-01-01", "i", "s"}},
      // The value after "=" may be empty, and holds everything after the first "=".
      {{"-date=", "-id=a=b"}, {h, 80, "", "", "a=b", ""}},
      // Without "=", the next argument is the value whatever it holds.
      {{"-date", "-port", "81"}, {h, 80, "", "-port", "", ""}},
      {{"-date", ""}, {h, 80, "", "", "", ""}},
      // Parsing stops at the first non-option; "--" is consumed; a lone "-" stops.
      {{"-date", "2015-01-01", "extra", "-x"}, {h, 80, "", "2015-01-01", "", ""}},
      {{"-date", "2015-01-01", "--", "-x"}, {h, 80, "", "2015-01-01", "", ""}},
      {{"-", "-x"}, {h, 80, "", "", "", ""}},
      {{"", "-x"}, {h, 80, "", "", "", ""}},
      // The last of repeated options wins.
      {{"-port", "81", "-port=82"}, {h, 82, "", "", "", ""}},
  };
  for (const auto& c : cases) {
    const auto out = ParseCommandLine(argv(c.args), h);
    // Stops the whole test at the first case that does not parse, and prints the parser's own
    // message, since the settings below are only worth comparing after kOk.
    ASSERT_EQ(out.kind, ParseOutcome::Kind::kOk) << out.errorText;
    const Settings& s = out.settings;
    EXPECT_EQ(s.server, c.want.server);
    EXPECT_EQ(s.port, c.want.port);
    EXPECT_EQ(s.domainName, c.want.domainName);
    EXPECT_EQ(s.logDay, c.want.logDay);
    EXPECT_EQ(s.accessKeyId, c.want.accessKeyId);
    EXPECT_EQ(s.accessKeySecret, c.want.accessKeySecret);
  }
}

TEST(ParseInt64, Table) {
  struct Case {
    std::string in;
    bool ok;
    int64_t value;      // when ok
    std::string why;    // the reason's tail when not ok
  };
  // The first rows reach 80 by each base: 0x50 is 5*16, and 0120 is 1*64 + 2*8. 4294967376 is 2^32
  // + 80, so a value cut to 32 bits would wrongly read as 80. "08" fails because the leading 0
  // selects octal, which has no digit 8. Both 64-bit limits are tried together with their
  // neighbour just outside, and 0x10000000000000000 is 2^64, which would wrap to 0 if overflow
  // went unnoticed.
  const std::vector<Case> cases = {
      {"80", true, 80, ""},
      {"0x50", true, 80, ""},
      {"0X50", true, 80, ""},
      {"0120", true, 80, ""},
      {"+80", true, 80, ""},
      {"-80", true, -80, ""},
      {"-0x50", true, -80, ""},
      {"0", true, 0, ""},
      {"00", true, 0, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"0x7fffffffffffffff", true, INT64_MAX, ""},
      {"4294967376", true, 4294967376, ""},
      {"", false, 0, "invalid syntax"},
      {"abc", false, 0, "invalid syntax"},
      {"+", false, 0, "invalid syntax"},
      {"-", false, 0, "invalid syntax"},
      {"0x", false, 0, "invalid syntax"},
      {"08", false, 0, "invalid syntax"},
      {"0b1", false, 0, "invalid syntax"},
      {"0o7", false, 0, "invalid syntax"},
      {"1_000", false, 0, "invalid syntax"},
      {" 80", false, 0, "invalid syntax"},
      {"80 ", false, 0, "invalid syntax"},
      {"+-80", false, 0, "invalid syntax"},
      {"8e1", false, 0, "invalid syntax"},
      {"9223372036854775808", false, 0, "value out of range"},
      {"-9223372036854775809", false, 0, "value out of range"},
      {"0x10000000000000000", false, 0, "value out of range"},
      {"99999999999999999999", false, 0, "value out of range"},
  };
  for (const auto& c : cases) {
    // No row expects -1, so a call that returns true without storing a value is caught. After a
    // failure the value is not examined; only the reason is.
    int64_t v = -1;
    std::string reason;
    const bool ok = ParseInt64(c.in, v, reason);
    ASSERT_EQ(ok, c.ok) << c.in << " " << reason;
    if (ok) {
      EXPECT_EQ(v, c.value) << c.in;
    } else {
      // The expected text is built with Quote, so a fault in Quote could hide here; its own table
      // below checks it against literal text.
      EXPECT_EQ(reason, "parseInt: parsing " + Quote(c.in) + ": " + c.why);
    }
  }
}

TEST(SplitDates, SplitsAtEverySingleSpace) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  // A text with n spaces gives n + 1 days, so a lone space gives two empty ones. A tab does not
  // separate, hence "a\tb" remains a single day.
  const std::vector<Case> cases = {
      {"", {""}},
      {"2015-01-01", {"2015-01-01"}},
      {"2015-01-01 2015-01-02", {"2015-01-01", "2015-01-02"}},
      {"2015-01-01  2015-01-02", {"2015-01-01", "", "2015-01-02"}},
      {"2015-01-01 2015-01-02 ", {"2015-01-01", "2015-01-02", ""}},
      {" x", {"", "x"}},
      {" ", {"", ""}},
      {"a\tb", {"a\tb"}},
  };
  // Quote makes tabs and the outer spaces visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(SplitDates(c.in), c.out) << Quote(c.in);
}

TEST(ExpandDates, RangesStandForEveryDay) {
  struct Case {
    std::string name;
    std::string logDay;
    std::vector<std::string> days;  // when it expands
    // Also selects the branch in the loop: empty means that the parse must succeed, anything else
    // that it must fail with exactly this line.
    std::string why;                // the error line when it does not
  };
  std::vector<std::string> january;
  // Pads days 1 to 9 with a zero, since the expanded days must be in the form YYYY-MM-DD: the list
  // runs from "2015-01-01" to "2015-01-31".
  for (int d = 1; d <= 31; ++d) january.push_back("2015-01-" + std::string(d < 10 ? "0" : "") + std::to_string(d));
  const std::string range = "invalid date range ";
  // The longest range is exactly at the limit: 2015 to 2024 hold 3650 days plus the leap days of
  // 2016, 2020 and 2024, which makes 3653, and seven days of January 2025 give 3660. One day more
  // is the "too long" row. A token is cut at its first "..", so three dots leave ".2015-01-02" as
  // the last day. Wrong shape and impossible day have separate messages, and ".." alone reports
  // the missing first day.
  const std::vector<Case> cases = {
      {"a month", "2015-01-01..2015-01-31", january, ""},
      {"a leap day", "2016-02-28..2016-03-01", {"2016-02-28", "2016-02-29", "2016-03-01"}, ""},
      {"no leap day", "2015-02-28..2015-03-01", {"2015-02-28", "2015-03-01"}, ""},
      {"2000 is a leap year", "2000-02-28..2000-03-01", {"2000-02-28", "2000-02-29", "2000-03-01"}, ""},
      {"1900 is not", "1900-02-28..1900-03-01", {"1900-02-28", "1900-03-01"}, ""},
      {"across a year end", "2014-12-30..2015-01-02", {"2014-12-30", "2014-12-31", "2015-01-01", "2015-01-02"}, ""},
      {"a single day", "2015-01-01..2015-01-01", {"2015-01-01"}, ""},
      {"mixed with plain and empty tokens", "x 2015-01-30..2015-02-01  2015-01-01 ",
       {"x", "2015-01-30", "2015-01-31", "2015-02-01", "", "2015-01-01", ""}, ""},
      {"plain tokens go as they are", "2015-1-1 2015-02-30 .", {"2015-1-1", "2015-02-30", "."}, ""},
      {"the longest range", "2015-01-01..2025-01-07", {}, ""},
      {"reversed", "2015-02-01..2015-01-01", {}, range + R"("2015-02-01..2015-01-01": it ends before it starts)"},
      {"short fields", "2015-1-1..2015-01-02", {},
       range + R"("2015-1-1..2015-01-02": "2015-1-1" is not a date as YYYY-MM-DD)"},
      {"no such day", "2015-02-30..2015-03-01", {},
       range + R"("2015-02-30..2015-03-01": 2015-02-30 is not a day of the calendar)"},
      {"no such month", "2015-01-01..2015-13-01", {},
       range + R"("2015-01-01..2015-13-01": 2015-13-01 is not a day of the calendar)"},
      {"day zero", "2015-01-00..2015-01-01", {},
       range + R"("2015-01-00..2015-01-01": 2015-01-00 is not a day of the calendar)"},
      {"no first day", "..2015-01-01", {}, range + R"("..2015-01-01": it has no first day)"},
      {"no last day", "2015-01-01..", {}, range + R"("2015-01-01..": it has no last day)"},
      {"just dots", "..", {}, range + R"("..": it has no first day)"},
      {"words", "a..b", {}, range + R"("a..b": "a" is not a date as YYYY-MM-DD)"},
      {"three dots", "2015-01-01...2015-01-02", {},
       range + R"("2015-01-01...2015-01-02": ".2015-01-02" is not a date as YYYY-MM-DD)"},
      {"two ranges in one token", "2015-01-01..2015-01-02..2015-01-03", {},
       range + R"("2015-01-01..2015-01-02..2015-01-03": "2015-01-02..2015-01-03" is not a date as YYYY-MM-DD)"},
      {"white space", "2015-01-01..2015-01-02\t", {},
       range + R"("2015-01-01..2015-01-02\t": "2015-01-02\t" is not a date as YYYY-MM-DD)"},
      {"too long", "2015-01-01..2025-01-08", {}, range + R"("2015-01-01..2025-01-08": it spans 3661 days, more than 3660)"},
      {"a bad range among good tokens", "2015-01-01 2015-01-03..2015-01-02 2015-01-04", {},
       range + R"("2015-01-03..2015-01-02": it ends before it starts)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is one argument, so its inner, doubled and trailing spaces reach the splitter
    // unchanged, as they would from a quoted shell argument.
    const auto out = ParseCommandLine(argv({"-date", c.logDay}), "h");
    if (c.why.empty()) {
      ASSERT_EQ(out.kind, ParseOutcome::Kind::kOk) << out.errorText;
      // This row is recognised by its name and checked by size and both ends instead of a
      // written-out list. Renaming it in the table alone would send it to the comparison below,
      // where its empty days would not match.
      if (c.name == "the longest range") {
        ASSERT_EQ(out.dateList.size(), 3660u);
        EXPECT_EQ(out.dateList.front(), "2015-01-01");
        EXPECT_EQ(out.dateList.back(), "2025-01-07");
      } else {
        EXPECT_EQ(out.dateList, c.days);
      }
    } else {
      ASSERT_EQ(out.kind, ParseOutcome::Kind::kError);
      // Usage must get the same program name and default host as the parse above, or the texts
      // would differ.
      EXPECT_EQ(out.errorText, c.why + "\n" + Usage("cdnlog", "h"));
      // Holds even when good tokens come before the bad range, so a caller never finds half a list
      // of days.
      EXPECT_TRUE(out.dateList.empty());
    }
  }
}

TEST(ParseCommandLine, VersionIsABooleanOption) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
  };
  // The outcome is settled only after the options have been read: an unknown option or -h after
  // -version still takes precedence, and a later -version=F turns the first one off.
  const std::vector<Case> cases = {
      {{"-version"}, ParseOutcome::Kind::kVersion},
      {{"--version"}, ParseOutcome::Kind::kVersion},
      {{"-version=true"}, ParseOutcome::Kind::kVersion},
      {{"-version=1"}, ParseOutcome::Kind::kVersion},
      {{"-version=false"}, ParseOutcome::Kind::kOk},
      {{"-version", "-version=F"}, ParseOutcome::Kind::kOk},
      // Alone it never takes the next argument: "false" ends the options.
      {{"-version", "false"}, ParseOutcome::Kind::kVersion},
      // The days are not read when only the version is wanted.
      {{"-date", "a..b", "-version"}, ParseOutcome::Kind::kVersion},
      {{"-version", "-x"}, ParseOutcome::Kind::kError},
      {{"-version", "-h"}, ParseOutcome::Kind::kHelp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(ParseCommandLine(argv(c.args), "h").kind, c.kind);
  }
  // The setting keeps the text of -date as typed, while dateList holds the days it expands to;
  // both are checked from one parse.
  const auto out = ParseCommandLine(argv({"-report", "r.json", "-date", "2015-01-01..2015-01-02"}), "h");
  ASSERT_EQ(out.kind, ParseOutcome::Kind::kOk);
  EXPECT_EQ(out.settings.reportFile, "r.json");
  EXPECT_EQ(out.settings.logDay, "2015-01-01..2015-01-02");
  EXPECT_EQ(out.dateList, (std::vector<std::string>{"2015-01-01", "2015-01-02"}));
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},  // printable UTF-8 stays
      {"\xC2\xA0", R"("\u00a0")"},                                 // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},                             // zero-width space
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},                     // private use
      {"\xFF\xC3", R"("\xff\xc3")"},                               // invalid UTF-8
      {"\xC0\xAF", R"("\xc0\xaf")"},                               // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

// Only the last -secret takes effect, yet both values must be wiped. Each is replaced by as many x
// characters as it had, six for "s3cret" and five for "other", and the -id value is left alone.
TEST(WipeSecrets, OverwritesOnlyTheSecretValues) {
  const std::vector<std::string> args =
      argv({"-secret", "s3cret", "-id=me", "--secret=other", "-date", "d"});
  const auto out = ParseCommandLine(args, "h");
  ASSERT_EQ(out.kind, ParseOutcome::Kind::kOk);
  EXPECT_EQ(out.settings.accessKeySecret, "other");

  // The wipe writes in place, so it needs a modifiable copy; args itself must remain as it was
  // parsed. The pointers in raw lead into these strings, so storage must not be resized or changed
  // in length while they are in use.
  std::vector<std::string> storage = args;
  std::vector<char*> raw;
  for (auto& s : storage) raw.push_back(s.data());
  WipeSecrets(raw.data(), out.secretSpans);
  const std::vector<std::string> want =
      argv({"-secret", "xxxxxx", "-id=me", "--secret=xxxxx", "-date", "d"});
  // Each pointer is read back up to its first zero byte, so a wipe that wrote zeros, or ran past
  // the end of a value, would show as a difference.
  EXPECT_EQ(std::vector<std::string>(raw.begin(), raw.end()), want);
}

TEST(WipeSecrets, AlsoASecretAmongTheIgnoredArguments) {
  // An unquoted second date stops the parsing; what follows is ignored, but
  // its secret must not stay visible either.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> wiped;
  };
  // Arguments after the stopping point are still paired as options and values. In the last row the
  // first -secret takes the next argument as its value although it looks like an option, so its
  // seven characters become "xxxxxxx", and -secret=abc is then wiped separately. A final -secret
  // with nothing after it has no value to wipe and stays as it is.
  const std::vector<Case> cases = {
      {{"-date", "2015-01-01", "2015-01-02", "-secret", "S1"},
       {"-date", "2015-01-01", "2015-01-02", "-secret", "xx"}},
      {{"-id", "i", "--", "--secret=S22", "-secret"}, {"-id", "i", "--", "--secret=xxx", "-secret"}},
      {{"x", "-secret", "-secret", "-secret=abc"}, {"x", "-secret", "xxxxxxx", "-secret=xxx"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args = argv(c.args);
    const auto out = ParseCommandLine(args, "h");
    ASSERT_EQ(out.kind, ParseOutcome::Kind::kOk);
    EXPECT_EQ(out.settings.accessKeySecret, "");  // ignored, as before
    // A secret that was wiped but not parsed does not count as given, so the key is still looked
    // for elsewhere.
    EXPECT_FALSE(out.secretGiven);
    std::vector<std::string> storage = args;
    std::vector<char*> raw;
    for (auto& s : storage) raw.push_back(s.data());
    WipeSecrets(raw.data(), out.secretSpans);
    EXPECT_EQ(std::vector<std::string>(raw.begin(), raw.end()), argv(c.wiped));
  }
}

// Through the real binary: what reaches standard error, byte for byte, and
// the exit status.
TEST(CommandLineBinary, HelpAndErrors) {
  // The usage text names the program by argument zero, so the expected text has to carry the path
  // the binary is started with.
  const std::string bin = testing_support::CdnlogBinary();
  // CDNLOG_DEFAULT_HOST is joined to its neighbours as adjacent string literals, so it must be
  // defined as a quoted string; the expected text then follows the host chosen at build time.
  const std::string usage = "Usage of " + bin + ":\n" +
                            "  -date=\"\": log date as YYYY-MM-DD\n"
                            "  -domain=\"\": the domain name want to download log\n"
                            "  -host=\"" CDNLOG_DEFAULT_HOST "\": server to fetch log\n"
                            "  -id=\"\": Access Key Id\n"
                            "  -port=80: server port\n"
                            "  -report=\"\": write a JSON report of the run to this file\n"
                            "  -secret=\"\": Access Key Secret\n"
                            "  -version=false: print the version and exit\n";
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // empty: the usage text alone
  };
  // Options are read from left to right and the first error ends the parsing, so "-version=" fails
  // before -h is seen. Messages name an option with one dash and without its value: --x=1 is
  // reported as -x. 0x10050 is 65616, or 65536 + 80, so a port cut to 16 bits would pass as 80.
  // The row with -secret shows that an error about another option does not repeat the secret.
  const std::vector<Case> cases = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help=yes"}, ""},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-date"}, "flag needs an argument: -date"},
      {{"-date=2015-01-01", "--port"}, "flag needs an argument: -port"},
      {{"-port=abc"}, R"(invalid value "abc" for flag -port: parseInt: parsing "abc": invalid syntax)"},
      {{"-port="}, R"(invalid value "" for flag -port: parseInt: parsing "": invalid syntax)"},
      {{"-port", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -port: parseInt: parsing "9223372036854775808": value out of range)"},
      // A number that is no port, in any of its forms.
      {{"-port", "65536"}, R"(invalid value "65536" for flag -port: a port is a number from 1 to 65535)"},
      {{"-port=0"}, R"(invalid value "0" for flag -port: a port is a number from 1 to 65535)"},
      {{"-port=-1"}, R"(invalid value "-1" for flag -port: a port is a number from 1 to 65535)"},
      {{"-port=0x10050"}, R"(invalid value "0x10050" for flag -port: a port is a number from 1 to 65535)"},
      {{"-report", "/"}, R"(invalid value "/" for flag -report: a directory, not a regular file)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-secret", "hunter2", "-y"}, "flag provided but not defined: -y"},
      {{"-version=maybe"},
       R"(invalid value "maybe" for flag -version: parseBool: parsing "maybe": invalid syntax)"},
      {{"-version=", "-h"}, R"(invalid value "" for flag -version: parseBool: parsing "": invalid syntax)"},
      {{"-date", "2015-02-01..2015-01-01"},
       R"(invalid date range "2015-02-01..2015-01-01": it ends before it starts)"},
      // Help wins over a bad range: the days are read once the options are.
      {{"-date", "a..b", "-h"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto r = RunCdnlog(c.args);
    EXPECT_EQ(r.exitCode, 2);
    // Help goes to standard error as well, so a pipe reading standard output gets nothing.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.firstLine.empty() ? usage : c.firstLine + "\n" + usage);
  }
}

// -version: one line on standard output, status 0, whatever else is asked
// (no key, no request: the run does nothing else).
TEST(CommandLineBinary, Version) {
  // The first element is spelled out as a vector because the element type of the braced list is
  // deduced from it; the others then convert. The range "a..b" would be an error in a normal run,
  // so status 0 shows that the version request comes before the days are read.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-version"}, {"--version=true", "-date", "a..b"}, {"-domain", "d", "-version"}}) {
    SCOPED_TRACE(args[0]);
    const auto r = RunCdnlog(args);
    EXPECT_EQ(r.exitCode, 0);
    // Compares the whole output, including the single newline, so additional text on standard
    // output would fail the test.
    EXPECT_EQ(r.out, "cdnlog " CDNLOG_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace cdnlog::cli
