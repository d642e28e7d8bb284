// Keeps the README's "When a line says ..." table true: every error text that
// the sources can print must have a row there.
//
// Finding the texts. A small tokenizer reads each file under src/ (but not the
// *_test.cpp files), skipping comments, and looks for the calls
// that print or make an error line:
//   clog::Error(...)  anywhere: the console log's [ERROR] lines;
//   fatal(...)        anywhere: the API call's lines before exit status 1;
//   fail(...)         in src/cli/: the command line's error lines;
//   Error(...)        in src/platform/gzip*: the gzip reader's texts;
//   skip(...)         in src/cdnmanagement/: the lines of the files a day
//                     leaves out, gathered before they are logged;
//   fileFailed(...), dayFailed(...)  in src/cdnmanagement/: a file's or a
//                     day's [ERROR] line, logged and handed up for the run
//                     report;
//   unreadable(...)   in src/cloud/api/listing*: why a day's listing cannot
//                     be had whole, the REASON of its [ERROR] line.
// A plain name matches only a call of that name, not a member of the same
// name (x.fatal(...) is not fatal(...)).
// A call's text is made of the string literals among its arguments, in order,
// adjacent literals joined. Wherever a value is put between them (a name, a
// number, a reason; anything but an operator or the name of a function that
// is called) the text has a gap. A call without a literal, such as
// clog::Error(*err), passes on an error made elsewhere, and yields nothing.
// So an error text is written out in the call that prints it, one per call;
// a text assembled in a variable first is not seen.
//
// Finding a text in the README. The first cell of each row of the table
// holds one or more code spans, each a message as the user sees it, with
// words in capitals where the tool puts values:
//   `Occured error when download NAME from URL`
// A text matches a span when its literal pieces stand in the span in order,
// with something in the span for each gap. The first piece stands at the very
// start, or after one word in capitals when the text begins with a gap
// (`CODE: MESSAGE`); the last piece stands at the very end unless the text
// ends with a gap. So `EOF` is no row for "unexpected EOF", and a reworded
// message fails the check until its row is reworded too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Token {
  enum Kind { kIdent, kString, kOther } kind;
  std::string text;  // a string literal's decoded value; otherwise as written
  int line;
};

// Reads a C++ literal's escape at s[i] (just past the backslash).
std::string unescape(const std::string& s, size_t& i) {
  const char c = s[i++];
  switch (c) {
    case 'n': return "\n";
    case 't': return "\t";
    case 'r': return "\r";
    case '0': return std::string(1, '\0');
    default: return std::string(1, c);  // \" \\ \' and the rest as written
  }
}

std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  int line = 1;
  auto isIdent = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  auto newlines = [&s](size_t from, size_t to) {
    return static_cast<int>(std::count(s.data() + from, s.data() + to, '\n'));
  };
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (s.compare(i, 2, "//") == 0) {
      i = s.find('\n', i);
      if (i == std::string::npos) i = s.size();
    } else if (s.compare(i, 2, "/*") == 0) {
      const size_t end = s.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? s.size() : end + 2;
      line += newlines(i, stop);
      i = stop;
    } else if (s.compare(i, 2, "R\"") == 0) {  // R"delim( ... )delim"
      const size_t open = s.find('(', i + 2);
      const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
      const size_t end = s.find(close, open);
      out.push_back({Token::kString, s.substr(open + 1, end - open - 1), line});
      line += newlines(i, end);
      i = end + close.size();
    } else if (c == '"' || c == '\'') {
      std::string value;
      for (++i; i < s.size() && s[i] != c; ) {
        if (s[i] == '\\') {
          ++i;
          value += unescape(s, i);
        } else {
          value += s[i++];
        }
      }
      ++i;
      out.push_back({c == '"' ? Token::kString : Token::kOther, value, line});
    } else if (isIdent(c)) {
      // A name, qualified names whole ("clog::Error"), or a number.
      size_t j = i;
      while (j < s.size()) {
        if (isIdent(s[j])) {
          ++j;
        } else if (s.compare(j, 2, "::") == 0) {
          j += 2;
        } else {
          break;
        }
      }
      out.push_back({Token::kIdent, s.substr(i, j - i), line});
      i = j;
    } else {
      out.push_back({Token::kOther, std::string(1, c), line});
      ++i;
    }
  }
  return out;
}

// An error text: its literal pieces, and whether a value comes before the
// first or after the last.
struct Text {
  std::vector<std::string> pieces;
  bool gapBefore = false;
  bool gapAfter = false;
  std::string where;  // file:line, for the failure message

  std::string shown() const {
    std::string s = gapBefore ? "…" : "";
    for (size_t i = 0; i < pieces.size(); ++i) s += (i ? "…" : "") + pieces[i];
    return s + (gapAfter ? "…" : "");
  }
};

// The texts of the calls to any of `names` in `source`.
std::vector<Text> extract(const std::string& source, const std::vector<std::string>& names,
                          const std::string& file) {
  const std::vector<Token> t = tokenize(source);
  std::vector<Text> texts;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].kind != Token::kIdent || t[i + 1].text != "(") continue;
    // The called name with the objects it is reached through: "a.b.push_back".
    std::string called = t[i].text;
    for (size_t k = i; k >= 2 && t[k - 1].text == "." && t[k - 2].kind == Token::kIdent; k -= 2) {
      called = t[k - 2].text + "." + called;
    }
    const bool wanted = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return called == name ||
             (name.find('.') != std::string::npos && called.ends_with("." + name));
    });
    if (!wanted || (i > 0 && t[i - 1].text == ">")) continue;
    Text text;
    text.where = file + ":" + std::to_string(t[i].line);
    bool gap = false, lastWasString = false;
    int depth = 0;
    size_t j = i + 1;
    for (; j < t.size(); ++j) {
      const Token& k = t[j];
      if (k.text == "(" && k.kind == Token::kOther) ++depth;
      if (k.text == ")" && k.kind == Token::kOther && --depth == 0) break;
      if (k.kind == Token::kString) {
        if (lastWasString) {
          text.pieces.back() += k.text;
        } else {
          if (text.pieces.empty()) text.gapBefore = gap;
          text.pieces.push_back(k.text);
        }
        gap = false;
        lastWasString = true;
        continue;
      }
      lastWasString = false;
      const bool calledName = k.kind == Token::kIdent && j + 1 < t.size() && t[j + 1].text == "(";
      if ((k.kind == Token::kIdent && !calledName) || k.text == "," ||
          (k.kind == Token::kOther && k.text.size() != 1)) {  // a char literal
        gap = true;
      }
    }
    text.gapAfter = gap;
    if (!text.pieces.empty()) texts.push_back(text);
    i = j;
  }
  return texts;
}

bool matches(const Text& text, const std::string& span) {
  auto escape = [](const std::string& piece) {
    std::string out;
    for (const char c : piece) {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  };
  const std::string value = "[\\s\\S]+";
  std::string pattern = text.gapBefore ? "[A-Z][A-Z0-9_]*" : "";
  for (size_t i = 0; i < text.pieces.size(); ++i) pattern += (i ? value : "") + escape(text.pieces[i]);
  if (text.gapAfter) pattern += value;
  return std::regex_match(span, std::regex(pattern));
}

// The code spans in the first cells of the rows of the README's table.
std::vector<std::string> tableSpans(std::istream& readme) {
  std::vector<std::string> spans;
  std::string line;
  bool inSection = false;
  while (std::getline(readme, line)) {
    if (line.starts_with("#")) {
      inSection = line.find("When a line says") != std::string::npos;
      continue;
    }
    if (!inSection || !line.starts_with("|")) continue;
    const std::string cell = line.substr(1, line.find('|', 1) - 1);
    for (size_t open = cell.find('`'); open != std::string::npos;) {
      const size_t close = cell.find('`', open + 1);
      if (close == std::string::npos) break;
      spans.push_back(cell.substr(open + 1, close - open - 1));
      open = cell.find('`', close + 1);
    }
  }
  return spans;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ErrorTextExtraction, FindsTheLiteralsOfEachCall) {
  const std::string source = R"src(
    // clog::Error("in a comment") is no call
    /* nor is clog::Error("this") */
    clog::Error("Skipped download of " + path +
                ": another \"file\" " "joined\n" + std::string(name));
    clog::Error(*err);
    x.fatal("a member");
    plan.skipped.push_back("Skipped " + path);
    other.push_back("not this");
    fatal("occured error: " + err->message);
    return Error("gzip: " R"(raw)");
    clog::Error(e->Code + ": " + e->Message);
    Error("number " + std::to_string(n) + " out of range", ',');
  )src";
  const std::vector<Text> texts =
      extract(source, {"clog::Error", "fatal", "Error", "skipped.push_back"}, "f");
  struct Want {
    std::vector<std::string> pieces;
    bool gapBefore, gapAfter;
    std::string where;
  };
  const std::vector<Want> want = {
      {{"Skipped download of ", ": another \"file\" joined\n"}, false, true, "f:4"},
      {{"Skipped "}, false, true, "f:8"},
      {{"occured error: "}, false, true, "f:10"},
      {{"gzip: raw"}, false, false, "f:11"},
      {{": "}, true, true, "f:12"},
      {{"number ", " out of range"}, false, true, "f:13"},
  };
  ASSERT_EQ(texts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(texts[i].pieces, want[i].pieces) << i;
    EXPECT_EQ(texts[i].gapBefore, want[i].gapBefore) << i;
    EXPECT_EQ(texts[i].gapAfter, want[i].gapAfter) << i;
    EXPECT_EQ(texts[i].where, want[i].where) << i;
  }
}

TEST(ErrorTextExtraction, MatchesSpansInOrderAndAnchored) {
  struct Case {
    Text text;
    std::string span;
    bool match;
  };
  const Text eof{{"EOF"}, false, false, ""};
  const Text download{{"Occured error when download ", " from "}, false, true, ""};
  const Text reply{{": "}, true, true, ""};
  const Text kept{{"Decompress file ", " failed: ", "; ", " is kept"}, false, false, ""};
  const std::vector<Case> cases = {
      {eof, "EOF", true},
      {eof, "unexpected EOF", false},
      {eof, "EOF at the end", false},
      {download, "Occured error when download NAME from URL", true},
      {download, "Error when download NAME from URL", false},
      {download, "Occured error when download NAME to URL", false},
      {reply, "CODE: MESSAGE", true},
      {reply, "CODE MESSAGE", false},
      {reply, "open NAME: REASON", false},
      {reply, ": MESSAGE", false},
      {download, "Occured error when download  from URL", false},  // a value is shown
      {download, "Occured error when download NAME from ", false},
      {kept, "Decompress file NAME failed: REASON; NAME is kept", true},
      {kept, "Decompress file NAME failed: REASON; NAME is kept for now", false},
      {kept, "Decompress file NAME failed: REASON", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.text, c.span), c.match) << c.text.shown() << " / " << c.span;
}

TEST(ErrorTable, EveryErrorTextOfTheSourcesHasARow) {
  const fs::path top = CDNLOG_SOURCE_DIR;
  std::ifstream readme(top / "README.md");
  ASSERT_TRUE(readme) << "cannot read README.md";
  const std::vector<std::string> spans = tableSpans(readme);
  ASSERT_FALSE(spans.empty()) << "README.md has no table under a \"When a line says\" heading";

  // Which calls count, by file; see the comment at the top.
  struct Rule {
    std::string dir, filePrefix, name;
    int found = 0;
  };
  std::vector<Rule> rules = {
      {"src/", "", "clog::Error"},
      {"src/", "", "fatal"},
      {"src/cli/", "", "fail"},
      {"src/platform/", "gzip", "Error"},
      {"src/cdnmanagement/", "", "skip"},
      {"src/cdnmanagement/", "", "fileFailed"},
      {"src/cdnmanagement/", "", "dayFailed"},
      {"src/cloud/api/", "listing", "unreadable"},
  };
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(top / "src")) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.ends_with("_test.cpp")) continue;
    if (name.ends_with(".cpp") || name.ends_with(".h")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());

  std::vector<std::string> missing;
  for (const fs::path& file : files) {
    const std::string rel = fs::relative(file, top).generic_string();
    const std::string source = readFile(file);
    for (Rule& rule : rules) {
      if (!rel.starts_with(rule.dir) || !file.filename().string().starts_with(rule.filePrefix)) continue;
      for (const Text& text : extract(source, {rule.name}, rel)) {
        ++rule.found;
        const bool listed = std::any_of(spans.begin(), spans.end(),
                                        [&](const std::string& span) { return matches(text, span); });
        if (!listed) missing.push_back(text.where + ": " + text.shown());
      }
    }
  }

  // A rule that finds nothing means the sources changed under it (a renamed
  // call): the check would then pass for nothing.
  for (const Rule& rule : rules) {
    EXPECT_GT(rule.found, 0) << "no " << rule.name << "(\"...\") call found in " << rule.dir
                             << rule.filePrefix << "*: update the rules of this check";
  }
  std::string list;
  for (const std::string& m : missing) list += "\n  " + m;
  EXPECT_TRUE(missing.empty()) << "error texts without a row in README.md's \"When a line says ...\" "
                                  "table (… stands for a value):"
                               << list;
}

}  // namespace
