// The command line: ten options, each written with one dash or two, with
// its value after "=" or as the next argument (the boolean -version takes a
// value only after "="). Parsing stops at the first argument that is not an
// option, and just after "--". No option is required.
//
// Pure functions: no output, no exit. The caller prints the outcome's text to
// standard error and ends the process with status 2 when it is kHelp or
// kError, and prints the version and ends with status 0 when it is kVersion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cdnlog::cli {

// The run's settings, one per option.
struct Settings {
  std::string server;           // -host
  int64_t port = 80;            // -port
  std::string scheme;           // -scheme: "https" or "http", for the API call and the downloads
  std::string caFile;           // -cacert: the PEM bundle of the CAs to trust; "" for the system's
  std::string domainName;       // -domain
  std::string logDay;           // -date: one or more days, separated by single spaces
  std::string accessKeyId;      // -id
  std::string accessKeySecret;  // -secret
  std::string reportFile;       // -report: where the run report goes; "" for none
  bool version = false;         // -version
};

// Where a -secret value sits in the argument vector, so that it can be wiped.
struct ArgSpan {
  size_t index;   // which argument
  size_t offset;  // where the value starts in it
};

struct ParseOutcome {
  enum class Kind { kOk, kHelp, kError, kVersion };
  Kind kind = Kind::kOk;
  Settings settings;
  // For kOk: the days to run, in order: -date split at single spaces, each
  // range written out (ExpandDates).
  std::vector<std::string> dateList;
  // For kHelp and kError: everything to write to standard error (the error
  // line, if any, then the usage text).
  std::string errorText;
  // Every -secret value in the argument vector: those parsed, and those
  // that stand after the point where parsing stopped (they are ignored, but
  // must not stay visible either).
  std::vector<ArgSpan> secretSpans;
  // Whether -id and -secret stood on the command line (even with an empty
  // value); where one did not, the key comes from elsewhere (credentials.h).
  bool idGiven = false;
  bool secretGiven = false;
};

// `args` is the whole argument vector, argument zero included; `defaultHost`
// is the -host default, `defaultScheme` the -scheme one. A -scheme other than
// "https" or "http" is an error:
//   invalid value "ftp" for flag -scheme: not https or http
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultHost,
                              const std::string& defaultScheme = "https");

// "Usage of <argv0>:" and one line per option, in name order.
std::string Usage(const std::string& argv0, const std::string& defaultHost,
                  const std::string& defaultScheme = "https");

// The error line for an option's bad value, in the parser's words:
//   invalid value "VALUE" for flag -NAME: REASON
std::string InvalidValue(std::string_view name, std::string_view value, const std::string& reason);

// The days of -date: split at every single space, so two spaces in a row, or
// a space at either end, give an empty day. An empty text gives one empty day.
std::vector<std::string> SplitDates(const std::string& logDay);

// The most days one range may stand for: ten years and then some.
inline constexpr int64_t kMaxRangeDays = 3660;

// The days that the tokens of -date stand for, in order. A token with ".."
// must be a range FROM..TO of two calendar dates written YYYY-MM-DD, FROM
// not after TO, of at most kMaxRangeDays days: it stands for every day from
// FROM to TO. Any other token is a day as it is (the empty one too). For a
// token with ".." that is no such range, returns false and sets `why` to the
// whole error line, e.g.
//   invalid date range "2015-02-01..2015-01-01": it ends before it starts
bool ExpandDates(const std::vector<std::string>& tokens, std::vector<std::string>& days,
                 std::string& why);

// Reads a signed 64-bit integer: optional sign, then "0x"/"0X" hexadecimal,
// a leading "0" octal, or decimal. Nothing else, not even white space.
// On failure returns false and sets `reason`, e.g.
//   parseInt: parsing "abc": invalid syntax
bool ParseInt64(std::string_view text, int64_t& value, std::string& reason);

// Reads a boolean: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False.
// On failure returns false and sets `reason`, e.g.
//   parseBool: parsing "yes": invalid syntax
bool ParseBool(std::string_view text, bool& value, std::string& reason);

// `s` in double quotes, with a backslash before '"' and '\', and backslash
// escapes for characters that are not printable (\n, \t, \x01, \u00a0, ...).
std::string Quote(std::string_view s);

// Overwrites the -secret values in the process's own argument strings, so
// that ps and /proc/PID/cmdline no longer show them.
void WipeSecrets(char** argv, const std::vector<ArgSpan>& spans);

}  // namespace cdnlog::cli
