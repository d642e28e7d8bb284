/*
 * Holds the scanner to two standards: the exact wording of its messages, listed in a table, and
 * its accept or reject verdict, compared with nlohmann::json::accept on the same bytes. Both tests
 * take the reference verdict from parserAccepts. The second test cuts one body at each byte offset
 * and compares verdicts only, so a change of wording breaks the table but not the prefixes.
 */
#include "cloud/response/json_syntax.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cdnlog::cloud::response {
namespace {

// The decoders' own verdict: the parser's, with NUL refused.
bool parserAccepts(const std::string& text) {
  // The search covers the whole string, because the scanner faults a NUL even after a complete
  // value: "{}" followed by NUL must count as refused here too.
  return text.find('\0') == std::string::npos && nlohmann::json::accept(text);
}

// Each case checks the wording and that the scanner judges as the parser does.
TEST(JsonSyntaxError, Table) {
  struct Case {
    // Held as std::string so that a case can contain NUL. Such a case needs the constructor with
    // an explicit length, since a bare literal would end at the first NUL.
    std::string text;
    std::optional<std::string> message;  // none: well-formed
  };
  // The message carries no position, so input that stops inside a container, string, escape,
  // literal or number expects this same text.
  const std::string end = "unexpected end of JSON input";
  // The expected character is the one where the scanner stops, which may lie past the apparent
  // mistake. For "01", number() takes the zero alone, the scanner then wants the end, and '1' is
  // reported after the top-level value. An incomplete byte order mark is not skipped, so its 0xEF
  // is judged as the start of a value. When adding cases, remember that a C++ \x escape swallows
  // every hex digit after it; split the literal if the text goes on with one.
  const std::vector<Case> cases = {
      // Well-formed.
      {"{}", std::nullopt},
      {" [ ] ", std::nullopt},
      {R"({"a":[1,-0.5e+3,0,-0,10E-2,true,false,null,"\u00e9\ud83d\ude00\/"],"b":{}})", std::nullopt},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"1e-400", std::nullopt},  // underflow is fine, only overflow is refused
      {"18446744073709551616", std::nullopt},

      // The end comes too soon.
      {"", end},
      {" \t\r\n", end},
      {"{", end},
      {R"({"a")", end},
      {R"({"a":)", end},
      {"[1,", end},
      {"\"abc", end},
      {"\"\\", end},
      {"\"\\u12", end},
      {"\"\\ud800", end},
      {"\"\xC3", end},
      {"tru", end},
      {"-", end},
      {"1.", end},
      {"1e+", end},
      {"\xEF\xBB\xBF", end},

      // Structure.
      {"<html>", "invalid character '<' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {std::string("{}\0", 3), "invalid character '\\x00' after top-level value"},
      {std::string("[\0]", 3), "invalid character '\\x00' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[}", "invalid character '}' looking for beginning of value"},
      {"\xEF\xBB{}", "invalid character '\\xef' looking for beginning of value"},
      {"{}\xEF\xBB\xBF", "invalid character '\\xef' after top-level value"},

      // Literals and numbers.
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"[fals]", "invalid character ']' in literal false (expecting 'e')"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"[1e400]", "number 1e400 out of range"},
      {"-1.7e309", "number -1.7e309 out of range"},
      {std::string(400, '9'), "number " + std::string(400, '9') + " out of range"},

      // Strings.
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\x1f\"", "invalid character '\\x1f' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"("\udc00")", "invalid surrogate \\udc00 in string literal (no high surrogate before it)"},
      {R"("\uD800x")",
       "invalid character 'x' in string literal after surrogate \\uD800 (expecting \\uDC00 to \\uDFFF)"},
      {R"("\uD800\n")",
       "invalid character 'n' in string literal after surrogate \\uD800 (expecting \\uDC00 to \\uDFFF)"},
      {R"("\ud800\u0041")", "invalid surrogate pair \\ud800\\u0041 in string literal"},
      {"\"\xFF\"", "invalid character '\\xff' in string literal (not UTF-8)"},
      {"\"\x80\"", "invalid character '\\x80' in string literal (not UTF-8)"},
      {"\"\xC3(\"", "invalid character '(' in string literal (not UTF-8)"},
      {"\"\xC0\x80\"", "invalid character '\\xc0' in string literal (not UTF-8)"},          // overlong
      {"\"\xE0\x80\x80\"", "invalid character '\\x80' in string literal (not UTF-8)"},      // overlong
      {"\"\xED\xA0\x80\"", "invalid character '\\xa0' in string literal (not UTF-8)"},      // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid character '\\x90' in string literal (not UTF-8)"},  // > U+10FFFF
      {"\"\xF5\x80\x80\x80\"", "invalid character '\\xf5' in string literal (not UTF-8)"},
  };
  for (const Case& c : cases) {
    // The cases share the same assertion lines, so the trace tells which text failed, with control
    // bytes printed as escapes.
    SCOPED_TRACE(testing::PrintToString(c.text));
    const MaybeError err = jsonSyntaxError(c.text);
    if (c.message) {
      // This must be an ASSERT, since the next line dereferences err. A failure here ends the
      // test, and later cases do not run.
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message, *c.message);
    } else {
      // The message is streamed only when the expectation fails, and then err holds a value.
      EXPECT_FALSE(err.has_value()) << err->message;
    }
    // Also guards the table itself: a case that is wrong about what JSON allows disagrees with the
    // parser here.
    EXPECT_EQ(parserAccepts(c.text), !err.has_value());
  }
}

// Every prefix of a well-formed body is malformed, and the scanner says so
// exactly when the parser does.
TEST(JsonSyntaxError, PrefixesAgreeWithParser) {
  // The top-level value is an object that closes with the last byte, so each shorter piece is
  // incomplete. A bare number would not do: "1" is a well-formed prefix of "12".
  const std::string body =
      "\xEF\xBB\xBF{\"DomainLogModel\":{\"DomainLogDetails\":{\"DomainLogDetail\":[{\"LogName\":\"a\\u00e9\\ud83d"
      "\\ude00\xC3\xA9.gz\",\"LogSize\":-12.5e+3,\"X\":[true,false,null,{}]}]}},\"RequestId\":\"R\"}";
  // Without this check, a fault early in the body would make the longer prefixes fail for the
  // wrong reason.
  ASSERT_FALSE(jsonSyntaxError(body).has_value());
  // Starts with the empty text and stops one byte short of the body. Lengths 1 and 2 cut the byte
  // order mark itself.
  for (size_t n = 0; n < body.size(); ++n) {
    const std::string prefix = body.substr(0, n);
    const MaybeError err = jsonSyntaxError(prefix);
    EXPECT_TRUE(err.has_value()) << n;
    EXPECT_EQ(parserAccepts(prefix), !err.has_value()) << n;
  }
}

}  // namespace
}  // namespace cdnlog::cloud::response
