/*
 * Runs the two reply decoders and the error-record check on literal JSON bodies, comparing the
 * record left behind as well as the error text. In the main table the expected record sits in a
 * variant, and the alternative it holds picks the decoder, so success and error bodies share one
 * loop. Small builders assemble expected listings and wrap item members in their enclosing
 * objects, which keeps a case down to the part it is about. Further tests pin exact message
 * wording, very deep nesting, a long list, and which top-level keys mark a body as an error
 * record.
 */
#include "cloud/response/DescribeCdnDomainLogsResponse.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace cdnlog::cloud::response {

// Readable records in failure messages.
void PrintTo(const LogItem& i, std::ostream* os) {
  *os << "{EndTime=" << ::testing::PrintToString(i.EndTime) << " LogName=" << ::testing::PrintToString(i.LogName)
      << " LogPath=" << ::testing::PrintToString(i.LogPath) << " LogSize=" << i.LogSize
      << " StartTime=" << ::testing::PrintToString(i.StartTime) << "}";
}
// GoogleTest finds these overloads by argument-dependent lookup, so they must stay in the records'
// own namespace; inside the unnamed namespace below they would not be found. PrintToString quotes
// and escapes the texts, which makes an empty string or a control character visible in a failure.
void PrintTo(const DescribeCdnDomainLogsResponse& r, std::ostream* os) {
  *os << "{RequestId=" << ::testing::PrintToString(r.RequestId) << " PageNumber=" << r.PageNumber
      << " PageSize=" << r.PageSize << " TotalCount=" << r.TotalCount << " DomainName=" << ::testing::PrintToString(r.DomainLogModel.DomainName) << " items=[";
  // Items need no separator because the item overload puts braces around each one; an empty list
  // prints as items=[].
  for (const LogItem& i : r.DomainLogModel.DomainLogDetails.DomainLogDetail) PrintTo(i, os);
  *os << "]}";
}
void PrintTo(const ErrorResponse& r, std::ostream* os) {
  *os << "{RequestId=" << ::testing::PrintToString(r.RequestId) << " HostId=" << ::testing::PrintToString(r.HostId)
      << " Code=" << ::testing::PrintToString(r.Code) << " Message=" << ::testing::PrintToString(r.Message) << "}";
}

namespace {

using Record = std::variant<ErrorResponse, DescribeCdnDomainLogsResponse>;

// The page counts stay 0 here, so a case that expects them wraps the result in page(). Mind the
// braces in the calls: listing({}) has no items, while listing({{}}) has one item with zero
// values.
DescribeCdnDomainLogsResponse listing(std::vector<LogItem> items, std::string domain = "",
                                      std::string requestId = "") {
  DescribeCdnDomainLogsResponse r;
  r.DomainLogModel.DomainLogDetails.DomainLogDetail = std::move(items);
  r.DomainLogModel.DomainName = std::move(domain);
  r.RequestId = std::move(requestId);
  return r;
}

// `r` as one page of a longer listing.
DescribeCdnDomainLogsResponse page(DescribeCdnDomainLogsResponse r, int64_t number, int64_t size, int64_t total) {
  r.PageNumber = number;
  r.PageSize = size;
  r.TotalCount = total;
  return r;
}

// A body whose only item is `item` (the members of one LogItem object).
std::string oneItem(const std::string& item) {
  // The text is pasted in unchecked, so a caller can close the first object and add more elements.
  // For example, "LogName":"a"},null,{"LogName":"b" makes a list of three: an object, a null and
  // another object.
  return R"({"DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":[{)" + item + "}]}}}";
}

// The tail shared by the LogSize mismatch messages. List elements are reached without a field
// name, so the path has no index and reads the same for the first item and the last.
constexpr char kLogSizePath[] = "field DomainLogModel.DomainLogDetails.DomainLogDetail.LogSize of type int64";

TEST(Decode, Table) {
  struct Case {
    std::string name;
    // Held as std::string so that a body can contain a NUL. That case passes the length 18, which
    // is the 17 characters of the object plus the NUL; without the length the literal would end
    // before it and the body would be valid.
    std::string body;
    Record want;                     // the record type decoded into, and what it must hold
    std::optional<std::string> err;  // a part of the error message, or no error
  };
  // The initialisers follow the declaration order of LogItem, so the end time comes first and the
  // start time last.
  const LogItem a{"2015-01-01-0100", "a.gz", "h.example/a.gz", 120, "2015-01-01-0000"};
  const LogItem b{"2015-01-01-0200", "b.gz", "h.example/b.gz", 7, "2015-01-01-0100"};
  // Also used cut short: the "truncated" case keeps the text up to the first "b.gz", which is
  // inside the second item's LogName. The first item is complete by then, yet the expected listing
  // is empty, because the body is checked whole before anything is filled.
  const std::string fullBody = R"({
    "DomainLogModel": {
      "DomainLogDetails": {
        "DomainLogDetail": [
          {"EndTime": "2015-01-01-0100", "LogName": "a.gz", "LogPath": "h.example/a.gz",
           "LogSize": 120, "StartTime": "2015-01-01-0000"},
          {"EndTime": "2015-01-01-0200", "LogName": "b.gz", "LogPath": "h.example/b.gz",
           "LogSize": 7, "StartTime": "2015-01-01-0100"}
        ]
      },
      "DomainName": "www.example.com"
    },
    "RequestId": "R-1"
  })";

  // Some cases need tracing. In "LogName number stops", the quoted LogSize is noted as a mismatch
  // and LogPath is filled; then the number 5 ends decoding, so StartTime, the second item,
  // DomainName and the later RequestId are not read, and the stop replaces the mismatch as the
  // error. 9223372036854775808 is one above the int64 maximum, so it is refused although it fits
  // an unsigned 64-bit integer. A wrong element such as "x" still leaves a zero item, since the
  // item is appended before its kind is looked at. The long s literal is split because \xBF would
  // take the following e as another hex digit.
  const std::vector<Case> cases = {
      // Well-formed success bodies.
      {"full", fullBody, listing({a, b}, "www.example.com", "R-1"), std::nullopt},
      {"no model", R"({"RequestId":"R"})", listing({}, "", "R"), std::nullopt},
      {"empty object", "{}", listing({}), std::nullopt},
      {"letter case",
       R"({"domainlogmodel":{"DOMAINLOGDETAILS":{"domainLogDetail":[{"LOGNAME":"a","logpath":"p","LogSIZE":3}]},)"
       R"("dOmAiNnAmE":"d"},"REQUESTID":"R"})",
       listing({{"", "a", "p", 3, ""}}, "d", "R"), std::nullopt},
      {"long s stands for s only",
       "{\"Reque\xC5\xBFtid\":\"R\",\"DomainLogModel\":{\"DomainNa\xC5\xBF" "e\":\"x\",\"Domain\xC5\xBF\":\"y\"}}",
       listing({}, "", "R"), std::nullopt},
      {"escaped key", R"({"Reque\u017ftId":"R","DomainLogModel":{"Domain\u004eame":"d"}})", listing({}, "d", "R"),
       std::nullopt},
      {"unknown keys skipped whole",
       R"({"X":{"DomainLogModel":{"DomainName":"no"}},"Y":[1,{"RequestId":"no"},[[]]],"Z":1.5e9,"W":null,)"
       R"("V":true,"U":"s","DomainLogModel":{"Extra":{"DomainLogDetails":"no"},"DomainName":"d"},"RequestId":"R"})",
       listing({}, "d", "R"), std::nullopt},
      {"null keeps text, number and record",
       R"({"RequestId":"R","RequestId":null,"DomainLogModel":{"DomainName":"d"},"DomainLogModel":null,)"
       R"("DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":[{"LogName":"a","LogSize":5,"LogSize":null}]}}})",
       listing({{"", "a", "", 5, ""}}, "d", "R"), std::nullopt},
      {"null empties a list",
       R"({"DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":[{"LogName":"a"}],"DomainLogDetail":null}}})",
       listing({}), std::nullopt},
      {"null element is a zero item", oneItem(R"("LogName":"a"},null,{"LogName":"b")"),
       listing({{"", "a", "", 0, ""}, {}, {"", "b", "", 0, ""}}), std::nullopt},
      {"repeated keys: last scalar wins, list replaced, record merged",
       R"({"RequestId":"1","RequestId":"2","DomainLogModel":{"DomainName":"d","DomainLogDetails":)"
       R"({"DomainLogDetail":[{"LogName":"a"},{"LogName":"b"}]}},"DomainLogModel":{"DomainLogDetails":)"
       R"({"DomainLogDetail":[{"LogName":"c","LogName":"c2"}]}}})",
       listing({{"", "c2", "", 0, ""}}, "d", "2"), std::nullopt},
      {"item objects are fresh", oneItem(R"("LogName":"a","LogSize":9},{"LogPath":"p")"),
       listing({{"", "a", "", 9, ""}, {"", "", "p", 0, ""}}), std::nullopt},
      {"int64 limits", oneItem(R"("LogSize":9223372036854775807},{"LogSize":-9223372036854775808},{"LogSize":-0)"),
       listing({{"", "", "", INT64_MAX, ""}, {"", "", "", INT64_MIN, ""}, {}}), std::nullopt},
      {"string escapes", R"({"RequestId":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
       listing({}, "", "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"), std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"RequestId\":\"R\"}", listing({}, "", "R"), std::nullopt},
      {"null body", "null", listing({}), std::nullopt},
      // One page of a longer listing: the counts beside the model, in any
      // letter case; null leaves a count as it was.
      {"page counts",
       R"({"PageNumber":2,"pagesize":300,"TOTALCOUNT":1201,"TotalCount":null,"DomainLogModel":{"DomainName":"d"}})",
       page(listing({}, "d"), 2, 300, 1201), std::nullopt},
      {"null body with space", " \n\tnull\r\n", listing({}), std::nullopt},

      // Mismatches: the field keeps its value, decoding goes on, the first is reported.
      {"quoted LogSize", oneItem(R"("LogName":"a.gz","LogSize":"120","LogPath":"h/a.gz")"),
       listing({{"", "a.gz", "h/a.gz", 0, ""}}), std::string("cannot decode string into ") + kLogSizePath},
      {"LogSize with fraction", oneItem(R"("LogSize":1.5,"LogName":"a")"), listing({{"", "a", "", 0, ""}}),
       std::string("cannot decode number 1.5 into ") + kLogSizePath},
      {"LogSize with exponent", oneItem(R"("LogSize":1e3,"LogName":"a")"), listing({{"", "a", "", 0, ""}}),
       std::string("cannot decode number 1e3 into ") + kLogSizePath},
      {"LogSize 2^63", oneItem(R"("LogSize":9223372036854775808,"LogName":"a")"),
       listing({{"", "a", "", 0, ""}}), std::string("cannot decode number 9223372036854775808 into ") + kLogSizePath},
      {"LogSize below int64", oneItem(R"("LogSize":-9223372036854775809,"LogName":"a")"),
       listing({{"", "a", "", 0, ""}}), "number -9223372036854775809 into field"},
      {"LogSize beyond 64 bits", oneItem(R"("LogSize":123456789012345678901234567890,"LogName":"a")"),
       listing({{"", "a", "", 0, ""}}), "number 123456789012345678901234567890 into field"},
      {"LogSize 1.0", oneItem(R"("LogSize":7,"LogSize":1.0)"), listing({{"", "", "", 7, ""}}), "number 1.0 into"},
      {"quoted TotalCount", R"({"TotalCount":"1201","PageSize":300,"RequestId":"R"})",
       page(listing({}, "", "R"), 0, 300, 0), "cannot decode string into field TotalCount of type int64"},
      {"PageSize with fraction", R"({"PageSize":2.5,"TotalCount":9})", page(listing({}), 0, 0, 9),
       "cannot decode number 2.5 into field PageSize of type int64"},
      {"first mismatch reported",
       R"({"RequestId":true,"DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":[{"LogSize":"1"}]}},"RequestId":"R"})",
       listing({{}}, "", "R"), "cannot decode bool into field RequestId of type string"},
      {"object into text skipped whole",
       R"({"RequestId":{"RequestId":"no","x":[1]},"DomainLogModel":{"DomainName":"d"}})", listing({}, "d"),
       "cannot decode object into field RequestId of type string"},
      {"array into record skipped whole", R"({"DomainLogModel":[{"DomainName":"no"}],"RequestId":"R"})",
       listing({}, "", "R"), "cannot decode array into field DomainLogModel of type logEntry"},
      {"string into record", R"({"DomainLogModel":"x","RequestId":"R"})", listing({}, "", "R"),
       "cannot decode string into field DomainLogModel of type logEntry"},
      {"object into list skipped whole",
       R"({"DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":{"LogName":"no"}},"DomainName":"d"}})",
       listing({}, "d"),
       "cannot decode object into field DomainLogModel.DomainLogDetails.DomainLogDetail of type list of LogItem"},
      {"string element", oneItem(R"("LogName":"a"},"x",{"LogName":"b")"),
       listing({{"", "a", "", 0, ""}, {}, {"", "b", "", 0, ""}}),
       "cannot decode string into field DomainLogModel.DomainLogDetails.DomainLogDetail of type LogItem"},
      {"top-level array", R"([{"RequestId":"R"}])", listing({}),
       "cannot decode array into value of type DescribeCdnDomainLogsResponse"},
      {"top-level string", R"("R")", listing({}), "cannot decode string into value of type"},
      {"top-level true", "true", listing({}), "cannot decode bool into value of type"},

      // A number where a text, record or list belongs stops the decode there.
      {"LogName number stops",
       R"({"RequestId":"R","DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":[{"LogSize":"7","LogPath":"p",)"
       R"("LogName":5,"StartTime":"s"},{"LogName":"b"}]},"DomainName":"d"},"RequestId":"R2"})",
       listing({{"", "", "p", 0, ""}}, "", "R"),
       "cannot decode number into field DomainLogModel.DomainLogDetails.DomainLogDetail.LogName of type string"},
      {"record number stops", R"({"RequestId":"R","DomainLogModel":0,"RequestId":"R2"})", listing({}, "", "R"),
       "cannot decode number into field DomainLogModel of type logEntry"},
      {"list number stops", R"({"DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":-1},"DomainName":"d"}})",
       listing({}), "number into field DomainLogModel.DomainLogDetails.DomainLogDetail of type list of LogItem"},
      {"element number stops", oneItem(R"("LogName":"a"},2.5,{"LogName":"b")"),
       listing({{"", "a", "", 0, ""}, {}}),
       "cannot decode number into field DomainLogModel.DomainLogDetails.DomainLogDetail of type LogItem"},
      {"top-level number", "42", listing({}), "cannot decode number into value of type DescribeCdnDomainLogsResponse"},
      {"number in skipped value goes on", R"({"X":{"RequestId":5},"RequestId":"R"})", listing({}, "", "R"),
       std::nullopt},

      // Not well-formed: nothing is filled.
      {"empty", "", listing({}), "unexpected end of JSON input"},
      {"white space", " \n", listing({}), "unexpected end of JSON input"},
      {"html", "<html><body>502 Bad Gateway</body></html>", listing({}),
       "invalid character '<' looking for beginning of value"},
      {"truncated", fullBody.substr(0, fullBody.find("b.gz")), listing({}), "unexpected end of JSON input"},
      {"trailing garbage", R"({"RequestId":"R"} x)", listing({}), "invalid character 'x' after top-level value"},
      {"second value", R"({"RequestId":"R"}{})", listing({}), "invalid character '{' after top-level value"},
      {"NUL after value", std::string("{\"RequestId\":\"R\"}\0", 18), listing({}),
       "invalid character '\\x00' after top-level value"},
      {"bad key", R"({"RequestId" "R"})", listing({}), "invalid character '\"' after object key"},
      {"stop value before bad syntax", R"({"RequestId":"R","DomainLogModel":5,})", listing({}),
       "invalid character '}' looking for beginning of object key string"},
      {"mismatch before bad syntax", oneItem(R"("LogSize":"1","LogName":"a")") + ",", listing({}),
       "after top-level value"},
      {"invalid UTF-8", "{\"RequestId\":\"\xFF\"}", listing({}), "invalid character '\\xff' in string literal"},
      {"lone surrogate", R"({"RequestId":"\ud800"})", listing({}), "surrogate \\ud800"},
      {"number overflow", R"({"X":1e400,"RequestId":"R"})", listing({}), "number 1e400 out of range"},

      // Error bodies.
      {"error body", R"({"RequestId":"R","HostId":"h.example","Code":"InvalidDomain.NotFound","Message":"no such"})",
       ErrorResponse{"R", "h.example", "InvalidDomain.NotFound", "no such"}, std::nullopt},
      {"error body, extra fields",
       R"({"Recommend":"https://x/y","Code":"Throttling","Data":{"Code":"no"},"Message":"slow down","Retry":[1,2]})",
       ErrorResponse{"", "", "Throttling", "slow down"}, std::nullopt},
      {"error body letter case", R"({"code":"C","MESSAGE":"M","hostid":"H","requeſtid":"R"})",
       ErrorResponse{"R", "H", "C", "M"}, std::nullopt},
      {"error null body", "null", ErrorResponse{}, std::nullopt},
      {"error mismatch", R"({"Code":["C"],"Message":"M"})", ErrorResponse{"", "", "", "M"},
       "cannot decode array into field Code of type string"},
      {"error number stops", R"({"Code":"C","Message":500,"RequestId":"R"})", ErrorResponse{"", "", "C", ""},
       "cannot decode number into field Message of type string"},
      {"error top-level array", "[]", ErrorResponse{}, "cannot decode array into value of type ErrorResponse"},
      {"error html", "<html>403 Forbidden</html>", ErrorResponse{},
       "invalid character '<' looking for beginning of value"},
  };

  for (const Case& c : cases) {
    // Adds the case name to failures raised in this iteration; the record comparison alone would
    // not tell which body was decoded.
    SCOPED_TRACE(c.name);
    // The generic lambda is compiled once for each record type, and the type of the expected value
    // decides which instance runs.
    std::visit(
        [&](const auto& want) {
          // A new record for each case matters because decoding keeps fields that the body does
          // not name; a reused one would carry values over from the case before.
          std::decay_t<decltype(want)> got;
          MaybeError err;
          // The choice has to be made at compile time: with a plain if, both calls would be
          // compiled for both types, and each decoder accepts only its own record.
          if constexpr (std::is_same_v<std::decay_t<decltype(want)>, ErrorResponse>) {
            err = DecodeErrorResponse(c.body, got);
          } else {
            err = DecodeDescribeCdnDomainLogsResponse(c.body, got);
          }
          // Checked for failing bodies too, since what was filled before a stop or around a
          // mismatch is part of the contract. EXPECT lets the error text be checked even when the
          // record differs.
          EXPECT_EQ(got, want);
          if (c.err) {
            // Reading the message of an empty optional would be undefined, so this must come
            // first. ASSERT returns from the lambda only, and the loop goes on with the next case.
            ASSERT_TRUE(err.has_value());
            EXPECT_NE(err->message.find(*c.err), std::string::npos) << err->message;
          } else {
            // The streamed message is evaluated only when the expectation fails, which is when an
            // error is there to read.
            EXPECT_FALSE(err.has_value()) << err->message;
          }
        },
        c.want);
  }
}

// Whole messages, for the forms an operator will read in the log.
TEST(Decode, ExactMessages) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The two LogSize cases differ in form: a number refused by a number field is quoted in the
  // message (number 1.5), while a value of another kind is named by its kind only. In the case
  // with both "LogSize":"1" and "LogName":2, the mismatch comes first but the number in a text
  // field is the one reported, and without its digits.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"<!DOCTYPE html>", "invalid character '<' looking for beginning of value"},
      {R"({"DomainLogModel" x})", "invalid character 'x' after object key"},
      {oneItem(R"("LogSize":"1")"),
       "cannot decode string into field DomainLogModel.DomainLogDetails.DomainLogDetail.LogSize of type int64"},
      {oneItem(R"("LogSize":1.5)"),
       "cannot decode number 1.5 into field DomainLogModel.DomainLogDetails.DomainLogDetail.LogSize of type int64"},
      {oneItem(R"("LogSize":"1","LogName":2)"),
       "cannot decode number into field DomainLogModel.DomainLogDetails.DomainLogDetail.LogName of type string"},
      {"[]", "cannot decode array into value of type DescribeCdnDomainLogsResponse"},
  };
  for (const Case& c : cases) {
    DescribeCdnDomainLogsResponse r;
    const MaybeError err = DecodeDescribeCdnDomainLogsResponse(c.body, r);
    // Unlike in the table test, a body that decodes without error here ends the whole test,
    // because the assertion stands directly in its body.
    ASSERT_TRUE(err.has_value()) << c.body;
    EXPECT_EQ(err->message, c.message) << c.body;
  }
}

// Nesting far deeper than any reply must neither crash nor fill anything,
// whether it is skipped or malformed.
TEST(Decode, DeepNesting) {
  // Skipping uses a counter, not recursion or a stack of frames. The key X names no field, so the
  // first bracket sets the counter to 1, the others raise it to 100000, and the closing brackets
  // bring it back to 0.
  const size_t depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  DescribeCdnDomainLogsResponse r;
  EXPECT_FALSE(DecodeDescribeCdnDomainLogsResponse(R"({"X":)" + deep + R"(,"RequestId":"R"})", r));
  // RequestId stands after the nested value, so reading it shows that the skip ended at the
  // matching bracket, neither earlier nor later.
  EXPECT_EQ(r.RequestId, "R");

  // A second record is needed because the first already holds a RequestId, which would spoil the
  // comparison with an empty one.
  DescribeCdnDomainLogsResponse cut;
  // The body is malformed from the second open brace on, since an object must continue with a key
  // or its closing brace. RequestId comes before that point and would be filled if decoding began
  // before the syntax check was done.
  const MaybeError err = DecodeDescribeCdnDomainLogsResponse(R"({"RequestId":"R","X":)" + std::string(depth, '{'), cut);
  ASSERT_TRUE(err);
  EXPECT_EQ(cut, DescribeCdnDomainLogsResponse{});
}

// A reply listing many files keeps every item, in order.
TEST(Decode, ManyItems) {
  const int n = 20000;
  std::string body = R"({"DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) body += ',';
    const std::string num = std::to_string(i);
    // The name is left open by the first piece and closed by the second: for i = 7 the three
    // appends and the number give {"LogName":"f7.gz","LogSize":7}. Because name and size both come
    // from the index, a lost or swapped item shows as a wrong value.
    body.append(R"({"LogName":"f)").append(num).append(R"(.gz","LogSize":)").append(num).append("}");
  }
  body += "]}}}";
  DescribeCdnDomainLogsResponse r;
  ASSERT_FALSE(DecodeDescribeCdnDomainLogsResponse(body, r));
  const auto& items = r.DomainLogModel.DomainLogDetails.DomainLogDetail;
  // Must hold before the loop below, which indexes without a bounds check.
  ASSERT_EQ(items.size(), static_cast<size_t>(n));
  // Steps of 997 sample 21 items, from 0 to 19940, which spreads the checks over the list without
  // 20000 comparisons.
  for (int i = 0; i < n; i += 997) {
    EXPECT_EQ(items[i].LogName, std::string("f").append(std::to_string(i)).append(".gz"));
    EXPECT_EQ(items[i].LogSize, i);
  }
  // The sampling stops at 19940, so the last item, 19999, is checked separately.
  EXPECT_EQ(items.back().LogSize, n - 1);
}

// Whether a body is the service's error record: a top-level Code, and no
// DomainLogModel (keys matched as the decoders match them).
TEST(IsErrorRecord, Table) {
  // The answer depends on keys directly inside the top-level object. An empty DomainLogModel
  // object still counts as present, because its value is not null, and the order of the two keys
  // makes no difference. In ["Code"] the text is an array element and not a key, and a Code inside
  // Other is one level too deep. Malformed and empty bodies give false, so false does not mean
  // that the body is a usable listing.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"Code":"Throttling.User","Message":"Request was denied."})", true},
      {R"({"RequestId":"r","HostId":"h","Code":"","Message":"m"})", true},  // a Code, even empty
      {R"({"CODE":"x"})", true},
      {R"({"Code":"x","DomainLogModel":null})", true},  // null stands for absent
      {R"({"Code":"x","DomainLogModel":{}})", false},
      {R"({"DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":[]}},"Code":"x"})", false},
      {R"({"Code":null})", false},
      {R"({"RequestId":"r","Other":{"Code":"nested"}})", false},  // only the top level counts
      {R"({"Message":"no code"})", false},
      {"{}", false},
      {"null", false},
      {R"(["Code"])", false},
      {R"({"Code":"x")", false},  // not well-formed
      {"", false},
  };
  // The body is streamed to identify the failing case, as these cases have no names.
  for (const auto& [body, want] : cases) EXPECT_EQ(IsErrorRecord(body), want) << body;
}

}  // namespace
}  // namespace cdnlog::cloud::response
