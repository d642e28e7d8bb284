// Decoding a reply body into its record.
//
// nlohmann/json does the grammar; the field-filling rules are ours, applied by
// a SAX handler (Filler) as the parser reports each token:
//
//  - The body is first checked whole. A body that is not well-formed JSON
//    fills nothing, so a truncated reply can never pass for a shorter list.
//  - A key fills the field of the same name, ignoring ASCII letter case; the
//    long s (U+017F) also stands for s or S. Other keys are skipped with their
//    values, however deeply nested.
//  - null leaves a text, number or record unchanged and empties a list.
//  - A value of the wrong kind for its field (a string, bool, array or object;
//    or, for a number field such as LogSize or TotalCount, a number that is
//    not an integer within int64) leaves the field as it was, is skipped
//    whole, and decoding goes on; the first one is reported at the end. A
//    number where a text, record or list belongs is worse: decoding stops
//    there and that is the error reported. What was filled stays.
//  - A record takes an object and keeps fields the object does not name, so a
//    repeated key merges into it; a list takes an array and is replaced, one
//    fresh LogItem per element (a null element gives a zero LogItem).
//  - The top-level value is treated like a record field with no name.
//
// The handler keeps a stack with one frame per open record or list; nothing
// recurses, and every token costs constant work apart from copying its text,
// so a reply listing many thousands of files decodes in linear time.
#include "cloud/response/DescribeCdnDomainLogsResponse.h"

#include <array>
#include <clocale>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/response/json_syntax.h"

namespace cdnlog::cloud::response {
namespace {

using Json = nlohmann::json;
using ItemList = std::vector<LogItem>;

// Where a value goes: a pointer to the field, whose type says what it takes.
using Slot = std::variant<std::string*, int64_t*, ItemList*, LogItem*, logItemSet*, logEntry*,
                          DescribeCdnDomainLogsResponse*, ErrorResponse*>;

struct Field {
  std::string_view name;
  Slot slot;
};

// The fields of each record, in declaration order, under their JSON keys.
std::array<Field, 5> fieldsOf(LogItem& r) {
  return {{{"EndTime", &r.EndTime},
           {"LogName", &r.LogName},
           {"LogPath", &r.LogPath},
           {"LogSize", &r.LogSize},
           {"StartTime", &r.StartTime}}};
}
std::array<Field, 1> fieldsOf(logItemSet& r) { return {{{"DomainLogDetail", &r.DomainLogDetail}}}; }
std::array<Field, 2> fieldsOf(logEntry& r) {
  return {{{"DomainLogDetails", &r.DomainLogDetails}, {"DomainName", &r.DomainName}}};
}
std::array<Field, 5> fieldsOf(DescribeCdnDomainLogsResponse& r) {
  return {{{"DomainLogModel", &r.DomainLogModel},
           {"RequestId", &r.RequestId},
           {"PageNumber", &r.PageNumber},
           {"PageSize", &r.PageSize},
           {"TotalCount", &r.TotalCount}}};
}
std::array<Field, 4> fieldsOf(ErrorResponse& r) {
  return {{{"RequestId", &r.RequestId}, {"HostId", &r.HostId}, {"Code", &r.Code}, {"Message", &r.Message}}};
}

template <typename T>
concept IsRecord = requires(T& r) { fieldsOf(r); };

// The type names that mismatch messages give.
std::string_view typeName(std::string*) { return "string"; }
std::string_view typeName(int64_t*) { return "int64"; }
std::string_view typeName(ItemList*) { return "list of LogItem"; }
std::string_view typeName(LogItem*) { return "LogItem"; }
std::string_view typeName(logItemSet*) { return "logItemSet"; }
std::string_view typeName(logEntry*) { return "logEntry"; }
std::string_view typeName(DescribeCdnDomainLogsResponse*) { return "DescribeCdnDomainLogsResponse"; }
std::string_view typeName(ErrorResponse*) { return "ErrorResponse"; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a JSON key names `field` (an ASCII name): letters match in either
// case, and the two bytes of U+017F match an s or S.
bool keyMatches(std::string_view key, std::string_view field) {
  size_t k = 0;
  for (const char f : field) {
    if (k >= key.size()) return false;
    const char lf = asciiLower(f);
    if (lf == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else if (asciiLower(key[k]) == lf) {
      ++k;
    } else {
      return false;
    }
  }
  return k == key.size();
}

// The field of `record` that `key` names, if any.
std::optional<Field> lookup(Slot record, std::string_view key) {
  return std::visit(
      [key](auto* target) -> std::optional<Field> {
        if constexpr (IsRecord<std::remove_pointer_t<decltype(target)>>) {
          for (const Field& f : fieldsOf(*target)) {
            if (keyMatches(key, f.name)) return f;
          }
        }
        return std::nullopt;
      },
      record);
}

bool isRecord(Slot slot) {
  return std::visit([](auto* target) { return IsRecord<std::remove_pointer_t<decltype(target)>>; }, slot);
}

// The parser writes the locale's decimal point into a number's text; messages
// show the number as the body had it.
std::string numberText(std::string text) {
  const char point = *std::localeconv()->decimal_point;
  if (point != '.') {
    for (char& c : text) {
      if (c == point) c = '.';
    }
  }
  return text;
}

// The SAX handler that fills a record as the parser walks the body. The
// member names and signatures are the ones nlohmann::json::sax_parse calls.
class Filler {
 public:
  explicit Filler(Slot root) : root_(root) {}

  // The error the decode reports: the stop if there was one, else the first
  // mismatch, else none.
  MaybeError result() const { return stop_ ? stop_ : mismatch_; }
  // The parser met a fault that the validation let through (never expected).
  bool parserFailed() const { return parserFailed_; }

  bool null() {
    if (skipDepth_ > 0) return true;
    const Target t = take();
    if (t.skip) return true;
    // null empties a list and leaves everything else as it was.
    if (auto* list = std::get_if<ItemList*>(&t.slot)) (*list)->clear();
    return true;
  }

  bool boolean(bool) { return scalarMismatch("bool"); }

  bool string(std::string& value) {
    if (skipDepth_ > 0) return true;
    const Target t = take();
    if (t.skip) return true;
    if (auto* text = std::get_if<std::string*>(&t.slot)) {
      **text = value;
    } else {
      noteMismatch("string", t);
    }
    return true;
  }

  bool number_integer(int64_t value) {
    return number(value, [value] { return std::to_string(value); });
  }

  bool number_unsigned(uint64_t value) {
    std::optional<int64_t> fits;
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fits = static_cast<int64_t>(value);
    return number(fits, [value] { return std::to_string(value); });
  }

  // A fraction, an exponent, or an integer beyond 64 bits: never an int64.
  bool number_float(double, const std::string& text) {
    return number(std::nullopt, [&text] { return numberText(text); });
  }

  bool binary(Json::binary_t&) { return true; }  // not part of JSON text

  bool start_object(size_t) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    const Target t = take();
    if (t.skip) {
      skipDepth_ = 1;
    } else if (isRecord(t.slot)) {
      frames_.push_back({t.slot, t.name, std::nullopt});
    } else {
      noteMismatch("object", t);
      skipDepth_ = 1;
    }
    return true;
  }

  bool key(std::string& key) {
    if (skipDepth_ > 0) return true;
    Frame& f = frames_.back();
    f.next = lookup(f.container, key);
    return true;
  }

  bool end_object() { return end(); }

  bool start_array(size_t) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    const Target t = take();
    if (t.skip) {
      skipDepth_ = 1;
    } else if (auto* list = std::get_if<ItemList*>(&t.slot)) {
      (*list)->clear();  // a repeated key replaces the list
      frames_.push_back({t.slot, t.name, std::nullopt});
    } else {
      noteMismatch("array", t);
      skipDepth_ = 1;
    }
    return true;
  }

  bool end_array() { return end(); }

  bool parse_error(size_t, const std::string&, const Json::exception&) {
    parserFailed_ = true;
    return false;
  }

 private:
  // An open record or list, and how it was reached.
  struct Frame {
    Slot container;
    std::string_view name;      // the field it fills; empty at the top and for list elements
    std::optional<Field> next;  // records: the field named by the last key, none to skip
  };

  // Where the value now starting goes.
  struct Target {
    Slot slot;
    std::string_view name;
    bool skip = false;
  };

  Target take() {
    if (frames_.empty()) return {root_, {}, false};
    Frame& f = frames_.back();
    if (auto* list = std::get_if<ItemList*>(&f.container)) {
      // Every element becomes one fresh item, whatever it turns out to be.
      LogItem& item = (*list)->emplace_back();
      return {&item, {}, false};
    }
    if (!f.next) return {root_, {}, true};
    return {f.next->slot, f.next->name, false};
  }

  bool end() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  bool scalarMismatch(std::string_view kind) {
    if (skipDepth_ > 0) return true;
    const Target t = take();
    if (!t.skip) noteMismatch(kind, t);
    return true;
  }

  template <typename TextFn>
  bool number(std::optional<int64_t> value, TextFn text) {
    if (skipDepth_ > 0) return true;
    const Target t = take();
    if (t.skip) return true;
    if (auto* n = std::get_if<int64_t*>(&t.slot)) {
      if (value) {
        **n = *value;
      } else {
        noteMismatch("number " + text(), t);
      }
      return true;
    }
    // A number where a text, record or list belongs ends the decode here.
    stop_ = Error(message("number", t));
    return false;
  }

  void noteMismatch(std::string_view kind, const Target& t) {
    if (!mismatch_) mismatch_ = Error(message(kind, t));
  }

  // "cannot decode <kind> into field <path> of type <type>", where the path
  // joins the field names from the top; the top-level value itself is
  // "value of type <record>".
  std::string message(std::string_view kind, const Target& t) const {
    std::string path;
    for (const Frame& f : frames_) {
      if (f.name.empty()) continue;
      if (!path.empty()) path += '.';
      path += f.name;
    }
    if (!t.name.empty()) {
      if (!path.empty()) path += '.';
      path += t.name;
    }
    std::string msg = "cannot decode ";
    msg += kind;
    msg += path.empty() ? " into value" : " into field " + path;
    msg += " of type ";
    msg += std::visit([](auto* target) { return typeName(target); }, t.slot);
    return msg;
  }

  Slot root_;
  std::vector<Frame> frames_;
  size_t skipDepth_ = 0;  // > 0 while inside a value being skipped
  MaybeError mismatch_;
  MaybeError stop_;
  bool parserFailed_ = false;
};

// The body's syntax fault, or none. The parser decides; the scanner words
// its verdict. A NUL byte is refused first because the parser would take it
// for the end of the input and accept a body with anything after it.
MaybeError checkSyntax(std::string_view info) {
  const char* first = info.data();
  if (info.find('\0') == std::string_view::npos && Json::accept(first, first + info.size())) return std::nullopt;
  if (MaybeError err = jsonSyntaxError(info)) return err;
  return Error("invalid JSON input");  // the scanner missed the parser's fault
}

template <typename Record>
MaybeError decode(std::string_view info, Record& out) {
  if (MaybeError err = checkSyntax(info)) return err;
  Filler filler(&out);
  const char* first = info.data();
  Json::sax_parse(first, first + info.size(), &filler);
  if (filler.parserFailed()) {
    out = Record{};
    return checkSyntax(info).value_or(Error("invalid JSON input"));
  }
  return filler.result();
}

// The SAX handler behind IsErrorRecord: notes which of the two keys the
// top-level object names with a value that is not null.
class TopLevelKeys {
 public:
  bool code = false;
  bool model = false;

  bool null() { return value(false); }
  bool boolean(bool) { return value(true); }
  bool string(std::string&) { return value(true); }
  bool number_integer(int64_t) { return value(true); }
  bool number_unsigned(uint64_t) { return value(true); }
  bool number_float(double, const std::string&) { return value(true); }
  bool binary(Json::binary_t&) { return value(true); }
  bool start_object(size_t) {
    value(true);
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(size_t) {
    value(true);
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& key) {
    if (depth_ == 1) {
      pending_ = keyMatches(key, "Code") ? &code : keyMatches(key, "DomainLogModel") ? &model : nullptr;
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const Json::exception&) { return false; }

 private:
  // A value starts; at the top level it belongs to the last key. A null
  // leaves a field as it was, as in the decoders.
  bool value(bool notNull) {
    if (notNull && depth_ == 1 && pending_ != nullptr) *pending_ = true;
    pending_ = nullptr;
    return true;
  }

  int depth_ = 0;
  bool* pending_ = nullptr;
};

}  // namespace

bool IsErrorRecord(std::string_view info) {
  if (checkSyntax(info)) return false;
  TopLevelKeys keys;
  const char* first = info.data();
  Json::sax_parse(first, first + info.size(), &keys);
  return keys.code && !keys.model;
}

MaybeError DecodeDescribeCdnDomainLogsResponse(std::string_view info, DescribeCdnDomainLogsResponse& out) {
  return decode(info, out);
}

MaybeError DecodeErrorResponse(std::string_view info, ErrorResponse& out) { return decode(info, out); }

}  // namespace cdnlog::cloud::response
