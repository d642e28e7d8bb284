/*
 * Turns the command line into settings, a list of days and a note of where secrets stand among the
 * arguments. ParseCommandLine walks the arguments once, looks each name up in kOptions, converts
 * the value by the option's kind and stores it; SplitDates and ExpandDates then make single days
 * of the date option. A failure comes back as a message followed by the usage text. WipeSecrets
 * works on the spans the parse recorded, so the argv it gets must line up index by index with the
 * arguments that were parsed.
 */
#include "cli/flags.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

namespace cdnlog::cli {

namespace {

// How an option's value is read. ParseCommandLine stores a kInt in settings.port and a kBool in
// settings.version whatever the option's name, and Usage prints one fixed default for each of the
// two, so a second option of either kind needs changes in both places.
enum class Kind { kText, kInt, kBool };

// One row of the option table. A new kText row also needs a line in textTarget, whose result
// ParseCommandLine dereferences at once.
struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
};

// In name order, which is also the order of the usage lines.
constexpr OptionDef kOptions[] = {
    {"date", Kind::kText, "log date as YYYY-MM-DD"},
    {"domain", Kind::kText, "the domain name want to download log"},
    {"host", Kind::kText, "server to fetch log"},
    {"id", Kind::kText, "Access Key Id"},
    {"port", Kind::kInt, "server port"},
    {"report", Kind::kText, "write a JSON report of the run to this file"},
    {"secret", Kind::kText, "Access Key Secret"},
    {"version", Kind::kBool, "print the version and exit"},
};

// Gives nullptr for an unknown name; "help" and "h" are not in the table, so the caller handles
// them on that path.
const OptionDef* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

std::string* textTarget(Settings& s, std::string_view name) {
  if (name == "host") return &s.server;
  if (name == "domain") return &s.domainName;
  if (name == "date") return &s.logDay;
  if (name == "id") return &s.accessKeyId;
  if (name == "secret") return &s.accessKeySecret;
  if (name == "report") return &s.reportFile;
  return nullptr;
}

// Decodes one UTF-8 sequence at s[i]. Returns its code point and sets `len`;
// returns -1 (with len 1) for a byte that does not start a valid sequence.
int32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need;
  int32_t r;
  int32_t min;
  // The lead byte gives the number of bytes to follow, the first payload bits and the least code
  // point that needs this length. For 0xC3 0xA9, r starts as 3 and becomes 3 << 6 | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) { need = 1; r = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { need = 2; r = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { need = 3; r = b0 & 0x07; min = 0x10000; }
  else return -1;
  // i + need is the index of the sequence's last byte, so one cut off by the end of the text is
  // refused before anything past it is read.
  if (i + static_cast<size_t>(need) >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the last code point and surrogates: 0xC0 0x80 decodes to
  // 0, below its min of 0x80. `len` is still 1 here, so the caller moves on by a single byte.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = static_cast<size_t>(need) + 1;
  return r;
}

// Printable runes: letters, marks, numbers, punctuation, symbols and the
// ASCII space. Outside ASCII this is an approximation that catches the
// characters that would hide or disturb a terminal line: controls, format
// characters, separators other than the ASCII space, private use and
// non-characters.
bool isPrintable(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if ((r >= 0xFDD0 && r <= 0xFDEF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // The last two code points of each plane: the mask drops bit 0 and all above bit 15, so 0x1FFFF
  // gives 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F) || r >= 0xF0000) return false;
  return true;
}

// Writes exactly `digits` digits, highest first and with leading zeros: 0x1b with 2 digits is
// shifted by 4, then by 0, and gives "1b".
void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// After parsing stopped (at an unquoted second date, say), the arguments
// are ignored, but a "-secret VALUE" among them still holds a secret that
// ps would show: note where each such value is, as a parsed one is.
void findIgnoredSecrets(const std::vector<std::string>& args, size_t from, std::vector<ArgSpan>& spans) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const size_t dashes = arg.rfind("--", 0) == 0 ? 2 : arg.rfind('-', 0) == 0 ? 1 : 0;
    if (dashes == 0) continue;
    const std::string_view name = std::string_view(arg).substr(dashes);
    if (name == "secret") {
      // Steps over the value too, so that one which looks like an option is not read as the next
      // name. A last "-secret" with nothing after it records nothing.
      if (i + 1 < args.size()) spans.push_back({++i, 0});
    } else if (name.rfind("secret=", 0) == 0) {
      // 7 is the length of "secret=": in "--secret=abc" the value starts at 2 + 7 = 9.
      spans.push_back({i, dashes + 7});
    }
  }
}

// A calendar date written YYYY-MM-DD: exactly four, two and two digits.
bool hasDateShape(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Expects digits only, and few enough for an int; readDay calls it on at most four, after
// hasDateShape has checked them.
int digits(std::string_view s) {
  int n = 0;
  for (const char c : s) n = n * 10 + (c - '0');
  return n;
}

// Reads one end of a range into `day`; or says why it is none.
bool readDay(std::string_view s, std::chrono::sys_days& day, std::string& why) {
  if (!hasDateShape(s)) {
    why = Quote(s) + " is not a date as YYYY-MM-DD";
    return false;
  }
  const auto mm = static_cast<unsigned>(digits(s.substr(5, 2)));
  const auto dd = static_cast<unsigned>(digits(s.substr(8, 2)));
  const std::chrono::year_month_day ymd{std::chrono::year{digits(s.substr(0, 4))},
                                        std::chrono::month{mm}, std::chrono::day{dd}};
  // The shape alone lets 2015-02-30 through, and the conversion to sys_days would turn it into
  // 2015-03-02 without a word.
  if (!ymd.ok()) {
    // Needs no Quote: the shape check has left only digits and dashes in `s`.
    why = std::string(s) + " is not a day of the calendar";
    return false;
  }
  day = std::chrono::sys_days{ymd};
  return true;
}

// Its days come from readDay, with years 0 to 9999, so the text is ten characters and fits the
// buffer.
std::string dateText(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// The days of one range token FROM..TO, appended to `days`; or why it is
// no range.
bool expandRange(const std::string& token, size_t dots, std::vector<std::string>& days,
                 std::string& why) {
  const std::string_view from = std::string_view(token).substr(0, dots);
  // The split is at the first "..", so a third dot goes to this half, where the date check refuses
  // it.
  const std::string_view to = std::string_view(token).substr(dots + 2);
  std::chrono::sys_days first;
  std::chrono::sys_days last;
  if (from.empty()) {
    why = "it has no first day";
  } else if (to.empty()) {
    why = "it has no last day";
  } else if (readDay(from, first, why) && readDay(to, last, why)) {
    // Both ends count: 2015-01-01..2015-01-03 is 2 days apart and gives 3, while an end one day
    // before the start gives 0. The limit is tested before the loop, so a refused range adds no
    // day.
    const int64_t count = (last - first).count() + 1;
    if (count < 1) {
      why = "it ends before it starts";
    } else if (count > kMaxRangeDays) {
      why = "it spans " + std::to_string(count) + " days, more than " + std::to_string(kMaxRangeDays);
    } else {
      for (auto day = first; day <= last; day += std::chrono::days{1}) days.push_back(dateText(day));
      return true;
    }
  }
  // Each failing branch ends here with the bare reason in `why`, which is then wrapped together
  // with the whole token.
  why = "invalid date range " + Quote(token) + ": " + why;
  return false;
}

}  // namespace

// Goes rune by rune: valid printable UTF-8 is copied as it stands, the rest becomes an escape. A
// byte that starts no valid sequence is written as \x and two digits and skipped alone, so
// decoding picks up again at the very next byte.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int32_t r = decodeRune(s, i, len);
    if (r < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) { out += "\\x"; appendHex(out, static_cast<uint32_t>(r), 2); }
          else if (r < 0x10000) { out += "\\u"; appendHex(out, static_cast<uint32_t>(r), 4); }
          else { out += "\\U"; appendHex(out, static_cast<uint32_t>(r), 8); }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Takes an optional sign, then hexadecimal after "0x", octal after a leading "0", else decimal.
// `value` is written only on success, `reason` only on failure.
bool ParseInt64(std::string_view text, int64_t& value, std::string& reason) {
  auto fail = [&](const char* why) {
    reason = "parseInt: parsing " + Quote(text) + ": " + why;
    return false;
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid syntax");

  unsigned base = 10;
  if (s[0] == '0') {
    // A bare "0x" has no digit after the prefix, so it falls to the octal branch, where 'x' is a
    // syntax error.
    if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "010" is 8 and "080" a syntax error. A lone "0" leaves no digits, so the loop does not run
      // and the result is 0.
      base = 8;
      s.remove_prefix(1);
    }
  }

  // Digits are read left to right; the first bad character is a syntax
  // error, the first digit that overflows is a range error.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool overflow = false;
  for (const char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
    else return fail("invalid syntax");
    if (d >= base) return fail("invalid syntax");
    // The scan goes on after an overflow, because a bad character further on still makes the whole
    // text a syntax error.
    if (overflow) continue;
    // Stands for n * base + d > limit, rearranged so that the test itself cannot wrap. In decimal
    // without a minus sign, n = 922337203685477580 may still take a 7, but for an 8 the right side
    // is 922337203685477579 and the digit is refused.
    if (n > (limit - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  if (overflow) return fail("value out of range");
  // Negated while unsigned, so that 2^63 yields the least int64_t without a signed overflow.
  value = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

bool ParseBool(std::string_view text, bool& value, std::string& reason) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      value = true;
      return true;
    }
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      value = false;
      return true;
    }
  }
  reason = "parseBool: parsing " + Quote(text) + ": invalid syntax";
  return false;
}

std::string Usage(const std::string& argv0, const std::string& defaultHost) {
  std::string out = "Usage of " + argv0 + ":\n";
  for (const auto& o : kOptions) {
    out += "  -";
    out += o.name;
    out += '=';
    if (o.kind == Kind::kInt) {
      // A literal of its own, not read from the settings.
      out += "80";
    } else if (o.kind == Kind::kBool) {
      out += "false";
    } else {
      out += Quote(std::string_view(o.name) == "host" ? defaultHost : "");
    }
    out += ": ";
    out += o.help;
    out += '\n';
  }
  return out;
}

// Reads options up to the first argument that is none. A repeated option overrides the earlier
// one, but each "-secret" value passed gets its own span. The days are expanded last, once the
// options have been read.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultHost) {
  ParseOutcome outcome;
  outcome.settings.server = defaultHost;
  const std::string argv0 = args.empty() ? std::string() : args[0];

  auto fail = [&](const std::string& line) {
    outcome.kind = ParseOutcome::Kind::kError;
    outcome.errorText = line + "\n" + Usage(argv0, defaultHost);
    return outcome;
  };

  size_t i = 1;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: "", "x", "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Refuses "---x" and "-=x", and so guarantees that name[0] exists and is not '=' for the
    // search below.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    const size_t argIndex = i++;

    bool hasValue = false;
    std::string value;
    size_t valueOffset = 0;
    // Only the first '=' splits: "-id=a=b" gives the name "id" and the value "a=b".
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      value = std::string(name.substr(eq + 1));
      // Counted from the start of the whole argument, as WipeSecrets needs it: "--secret=abc" has
      // 2 dashes and eq = 6, which gives 9.
      valueOffset = dashes + eq + 1;
      name = name.substr(0, eq);
    }

    const OptionDef* opt = findOption(name);
    if (opt == nullptr) {
      // "-h=1" comes here as well, since the value has been split off by now.
      if (name == "help" || name == "h") {
        outcome.kind = ParseOutcome::Kind::kHelp;
        outcome.errorText = Usage(argv0, defaultHost);
        return outcome;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (opt->kind == Kind::kBool) {
      // Given alone it means true, and never takes the next argument.
      std::string reason;
      if (hasValue && !ParseBool(value, outcome.settings.version, reason)) {
        return fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " + reason);
      }
      if (!hasValue) outcome.settings.version = true;
      continue;
    }

    size_t valueIndex = argIndex;
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      valueIndex = i;
      // The next argument is taken whatever it looks like: "-date -id" makes "-id" the date.
      value = args[i++];
    }

    if (opt->kind == Kind::kInt) {
      std::string reason;
      if (!ParseInt64(value, outcome.settings.port, reason)) {
        return fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " + reason);
      }
      // Said here, not as a URL the HTTP library refuses after the run began.
      if (outcome.settings.port < 1 || outcome.settings.port > 65535) {
        return fail("invalid value " + Quote(value) + " for flag -" + std::string(name) +
                    ": a port is a number from 1 to 65535");
      }
    } else {
      *textTarget(outcome.settings, name) = value;
      // Set for an empty value too: ResolveKeyPair goes by this flag, not by the value, when it
      // decides whether to look elsewhere.
      if (name == "id") outcome.idGiven = true;
      if (name == "secret") {
        outcome.secretGiven = true;
        // A value in an argument of its own is covered from its first character; one after '='
        // from valueOffset, so that the option's name stays legible.
        outcome.secretSpans.push_back({valueIndex, valueIndex == argIndex ? valueOffset : 0});
      }
    }
  }
  findIgnoredSecrets(args, i, outcome.secretSpans);

  // Asked for the version, the run does nothing else: the days are not read.
  if (outcome.settings.version) {
    outcome.kind = ParseOutcome::Kind::kVersion;
    return outcome;
  }
  std::string why;
  if (!ExpandDates(SplitDates(outcome.settings.logDay), outcome.dateList, why)) {
    // Days of earlier tokens may have been added before the bad one was met, and fail returns the
    // outcome as it stands.
    outcome.dateList.clear();
    return fail(why);
  }
  return outcome;
}

// A token without ".." is passed on unchecked, even when empty or no date; only the ends of a
// range are. On failure `days` keeps what the tokens before it added.
bool ExpandDates(const std::vector<std::string>& tokens, std::vector<std::string>& days,
                 std::string& why) {
  for (const std::string& token : tokens) {
    const size_t dots = token.find("..");
    if (dots == std::string::npos) {
      days.push_back(token);
    } else if (!expandRange(token, dots, days, why)) {
      return false;
    }
  }
  return true;
}

// Each single space separates: "a  b" gives "a", "" and "b". An empty text gives one empty day, so
// the result holds at least one entry.
std::vector<std::string> SplitDates(const std::string& logDay) {
  std::vector<std::string> days;
  size_t start = 0;
  while (true) {
    const size_t sp = logDay.find(' ', start);
    if (sp == std::string::npos) {
      days.push_back(logDay.substr(start));
      return days;
    }
    days.push_back(logDay.substr(start, sp - start));
    start = sp + 1;
  }
}

// Overwrites up to the terminating NUL, so the argument keeps its length: "-secret=abc" with
// offset 8 becomes "-secret=xxx".
void WipeSecrets(char** argv, const std::vector<ArgSpan>& spans) {
  for (const auto& span : spans) {
    char* arg = argv[span.index];
    const size_t len = std::strlen(arg);
    // For an empty value the offset equals the length, and nothing is written.
    if (span.offset < len) std::memset(arg + span.offset, 'x', len - span.offset);
  }
}

}  // namespace cdnlog::cli
