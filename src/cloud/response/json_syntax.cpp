// A small JSON scanner that finds the first syntax fault of a text and names
// it. The decoders validate with nlohmann/json, whose errors carry a byte
// count and a parser-internal message; an operator reading the log of a
// failed day wants to know what the service (or a proxy in between) sent
// instead: the character and what belonged there. So when the parser rejects
// a body, this scanner walks it again and words the first fault itself.
//
// It is a plain state machine over the grammar with a stack of open
// containers; it never recurses, so any nesting depth is fine. Its verdict
// must agree with the parser's on every input (the fuzz target checks this),
// which is why it also knows the parser's extra rules: UTF-8 validation,
// surrogate pairs, number overflow, and the leading byte order mark.
#include "cloud/response/json_syntax.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/utf8.h"

namespace cdnlog::cloud::response {
namespace {

// The byte as it appears in messages: 'x' for printable ASCII, a C escape
// for the rest, so a control character or a stray byte stays visible.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return R"('\'')";
    case '\\': return R"('\\')";
    case '\n': return R"('\n')";
    case '\r': return R"('\r')";
    case '\t': return R"('\t')";
    default: break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string{'\'', static_cast<char>(c), '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xf], '\''};
}

Error invalid(unsigned char c, std::string_view context) {
  // The words are copied from the literal at run time. Given a literal of
  // known length, GCC builds its first 16 bytes as a constant of their own,
  // and the binary then holds the cut word "invalid characte", which
  // strings(1) and lintian read as a misspelling.
  const char* words = "invalid character ";
  asm("" : "+r"(words));  // the compiler no longer knows what it points to
  return Error(words + quoteChar(c) + " " + std::string(context));
}

Error unexpectedEnd() { return Error("unexpected end of JSON input"); }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the number token is beyond the range of a double, which the parser
// refuses. strtod is what the parser uses, with the locale's decimal point in
// place of '.', so the same is done here.
bool overflowsDouble(std::string_view token) {
  std::string copy(token);
  const char point = *std::localeconv()->decimal_point;
  for (char& c : copy) {
    if (c == '.') c = point;
  }
  return !std::isfinite(std::strtod(copy.c_str(), nullptr));
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  MaybeError run() {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    Want want = Want::kValue;
    for (;;) {
      skipSpace();
      if (atEnd()) {
        if (want == Want::kEnd) return std::nullopt;
        return unexpectedEnd();
      }
      const unsigned char c = s_[i_];
      switch (want) {
        case Want::kEnd:
          return invalid(c, "after top-level value");
        case Want::kValueOrClose:
          if (c == ']') {
            want = close();
            break;
          }
          [[fallthrough]];
        case Want::kValue:
          if (c == '{' || c == '[') {
            open_.push_back(static_cast<char>(c));
            ++i_;
            want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
            break;
          }
          if (MaybeError err = scalar(c)) return err;
          want = afterValue();
          break;
        case Want::kKeyOrClose:
          if (c == '}') {
            want = close();
            break;
          }
          [[fallthrough]];
        case Want::kKey:
          if (c != '"') return invalid(c, "looking for beginning of object key string");
          if (MaybeError err = string()) return err;
          want = Want::kColon;
          break;
        case Want::kColon:
          if (c != ':') return invalid(c, "after object key");
          ++i_;
          want = Want::kValue;
          break;
        case Want::kObjectNext:
          if (c == ',') {
            ++i_;
            want = Want::kKey;
          } else if (c == '}') {
            want = close();
          } else {
            return invalid(c, "after object key:value pair");
          }
          break;
        case Want::kArrayNext:
          if (c == ',') {
            ++i_;
            want = Want::kValue;
          } else if (c == ']') {
            want = close();
          } else {
            return invalid(c, "after array element");
          }
          break;
      }
    }
  }

 private:
  // What may come next, after white space.
  enum class Want {
    kValue,         // any value
    kValueOrClose,  // just after '[': a value or ']'
    kKeyOrClose,    // just after '{': a key or '}'
    kKey,           // after ',' in an object
    kColon,         // after a key
    kObjectNext,    // after a member's value: ',' or '}'
    kArrayNext,     // after an element: ',' or ']'
    kEnd,           // after the top-level value: nothing
  };

  bool atEnd() const { return i_ >= s_.size(); }

  void skipSpace() {
    while (!atEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  Want afterValue() const {
    if (open_.empty()) return Want::kEnd;
    return open_.back() == '{' ? Want::kObjectNext : Want::kArrayNext;
  }

  // Consumes the closing bracket of the innermost container.
  Want close() {
    ++i_;
    open_.pop_back();
    return afterValue();
  }

  MaybeError scalar(unsigned char c) {
    switch (c) {
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: break;
    }
    if (c == '-' || isDigit(c)) return number();
    return invalid(c, "looking for beginning of value");
  }

  MaybeError literal(std::string_view word) {
    for (const char want : word) {
      if (atEnd()) return unexpectedEnd();
      if (s_[i_] != want) {
        return invalid(s_[i_], "in literal " + std::string(word) + " (expecting '" + want + "')");
      }
      ++i_;
    }
    return std::nullopt;
  }

  // Consumes a run of digits, at least one.
  MaybeError digits(std::string_view context) {
    if (atEnd()) return unexpectedEnd();
    if (!isDigit(s_[i_])) return invalid(s_[i_], context);
    while (!atEnd() && isDigit(s_[i_])) ++i_;
    return std::nullopt;
  }

  MaybeError number() {
    const size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (!atEnd() && s_[i_] == '0') {
      ++i_;  // a leading zero stands alone; a digit after it ends the number
    } else if (MaybeError err = digits("in numeric literal")) {
      return err;
    }
    if (!atEnd() && s_[i_] == '.') {
      ++i_;
      if (MaybeError err = digits("after decimal point in numeric literal")) return err;
    }
    if (!atEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!atEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (MaybeError err = digits("in exponent of numeric literal")) return err;
    }
    const std::string_view token = s_.substr(start, i_ - start);
    if (overflowsDouble(token)) return Error("number " + std::string(token) + " out of range");
    return std::nullopt;
  }

  MaybeError string() {
    ++i_;  // the opening quote
    for (;;) {
      if (atEnd()) return unexpectedEnd();
      const unsigned char c = s_[i_];
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c < 0x20) return invalid(c, "in string literal");
      if (c == '\\') {
        if (MaybeError err = escape()) return err;
      } else if (c >= 0x80) {
        if (MaybeError err = utf8()) return err;
      } else {
        ++i_;
      }
    }
  }

  MaybeError escape() {
    ++i_;  // the backslash
    if (atEnd()) return unexpectedEnd();
    const unsigned char c = s_[i_];
    if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) != std::string_view::npos) {
      ++i_;
      return std::nullopt;
    }
    if (c != 'u') return invalid(c, "in string escape code");
    ++i_;
    const size_t first = i_;
    int high = 0;
    if (MaybeError err = hex4(high)) return err;
    const std::string highText = "\\u" + std::string(s_.substr(first, 4));
    if (high >= 0xDC00 && high <= 0xDFFF) {
      return Error("invalid surrogate " + highText + " in string literal (no high surrogate before it)");
    }
    if (high < 0xD800 || high > 0xDBFF) return std::nullopt;
    // A high surrogate must be followed at once by the escape of a low one.
    const std::string context = "in string literal after surrogate " + highText + " (expecting \\uDC00 to \\uDFFF)";
    for (const char want : {'\\', 'u'}) {
      if (atEnd()) return unexpectedEnd();
      if (s_[i_] != want) return invalid(s_[i_], context);
      ++i_;
    }
    const size_t second = i_;
    int low = 0;
    if (MaybeError err = hex4(low)) return err;
    if (low < 0xDC00 || low > 0xDFFF) {
      return Error("invalid surrogate pair " + highText + "\\u" + std::string(s_.substr(second, 4)) +
                   " in string literal");
    }
    return std::nullopt;
  }

  MaybeError hex4(int& value) {
    value = 0;
    for (int k = 0; k < 4; ++k) {
      if (atEnd()) return unexpectedEnd();
      const int h = hexValue(s_[i_]);
      if (h < 0) return invalid(s_[i_], "in \\u hexadecimal character escape");
      value = value * 16 + h;
      ++i_;
    }
    return std::nullopt;
  }

  // One well-formed UTF-8 sequence (RFC 3629): no overlong forms, no
  // surrogates, nothing above U+10FFFF.
  MaybeError utf8() {
    static constexpr std::string_view kContext = "in string literal (not UTF-8)";
    const unsigned char first = s_[i_];
    const auto lead = platform::Utf8LeadOf(first);
    if (!lead) return invalid(first, kContext);
    const int more = lead->more;
    unsigned char lo = lead->low, hi = lead->high;  // range of the second byte
    ++i_;
    for (int k = 0; k < more; ++k) {
      if (atEnd()) return unexpectedEnd();
      const unsigned char c = s_[i_];
      if (c < lo || c > hi) return invalid(c, kContext);
      lo = 0x80, hi = 0xBF;
      ++i_;
    }
    return std::nullopt;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<char> open_;  // '{' or '[' of each open container
};

}  // namespace

MaybeError jsonSyntaxError(std::string_view text) { return Scanner(text).run(); }

}  // namespace cdnlog::cloud::response
