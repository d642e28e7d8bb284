// The command line: six options, each written with one dash or two, with its
// value after "=" or as the next argument. Parsing stops at the first
// argument that is not an option, and just after "--". No option is required.
//
// Pure functions: no output, no exit. The caller prints the outcome's text to
// standard error and ends the process with status 2 unless it is kOk.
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
  std::string domainName;       // -domain
  std::string logDay;           // -date: one or more days, separated by single spaces
  std::string accessKeyId;      // -id
  std::string accessKeySecret;  // -secret
};

// Where a -secret value sits in the argument vector, so that it can be wiped.
struct ArgSpan {
  size_t index;   // which argument
  size_t offset;  // where the value starts in it
};

struct ParseOutcome {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  Settings settings;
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
// is the -host default.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultHost);

// "Usage of <argv0>:" and one line per option, in name order.
std::string Usage(const std::string& argv0, const std::string& defaultHost);

// The days of -date: split at every single space, so two spaces in a row, or
// a space at either end, give an empty day. An empty text gives one empty day.
std::vector<std::string> SplitDates(const std::string& logDay);

// Reads a signed 64-bit integer: optional sign, then "0x"/"0X" hexadecimal,
// a leading "0" octal, or decimal. Nothing else, not even white space.
// On failure returns false and sets `reason`, e.g.
//   parseInt: parsing "abc": invalid syntax
bool ParseInt64(std::string_view text, int64_t& value, std::string& reason);

// `s` in double quotes, with a backslash before '"' and '\', and backslash
// escapes for characters that are not printable (\n, \t, \x01, \u00a0, ...).
std::string Quote(std::string_view s);

// Overwrites the -secret values in the process's own argument strings, so
// that ps and /proc/PID/cmdline no longer show them.
void WipeSecrets(char** argv, const std::vector<ArgSpan>& spans);

}  // namespace cdnlog::cli
