/*
 * Pins request signing one step at a time, from percent-encoding single bytes, through query
 * encoding and the string to sign, to the final signature. Expected results are written out as
 * literals, so a changed byte set, sort order or encoding count shows up in the step where it
 * starts. The last test compares signatures with each other instead, to show that the parameters'
 * insertion order has no effect and the secret does.
 */
#include "cloud/api/sign.h"

#include <gtest/gtest.h>

namespace cdnlog::cloud::api {
namespace {

TEST(PercentEncode, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Encoding works on bytes, so a two-byte UTF-8 letter gives two escapes. The last input passes
  // its length, 3, because a plain literal would end at the leading NUL.
  const std::vector<Case> cases = {
      {"", ""},
      {"azAZ09-_.~", "azAZ09-_.~"},
      {" ", "%20"},
      {"/", "%2F"},
      {"=", "%3D"},
      {"&", "%26"},
      {"%", "%25"},
      {"+", "%2B"},
      {":", "%3A"},
      {"*", "%2A"},
      {"\n", "%0A"},
      {"\xC3\xA9", "%C3%A9"},  // é
      {"2015-01-01 x", "2015-01-01%20x"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncode(c.in), c.out) << c.in;
}

TEST(NeedEncode, OnlyUnreservedPass) {
  std::string passed;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) {
    if (!needEncode(static_cast<unsigned char>(c))) passed += static_cast<char>(c);
  }
  EXPECT_EQ(passed, "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~");
}

TEST(UrlEncode, PairsEncodedOnce) {
  const Params p = {{"DomainName", "a&b=c"}, {"LogDay", "2015-01-01"}};
  const std::string q = urlEncode(p);
  // Order is free; both pairs must be there, joined by one "&".
  EXPECT_TRUE(q == "DomainName=a%26b%3Dc&LogDay=2015-01-01" ||
              q == "LogDay=2015-01-01&DomainName=a%26b%3Dc")
      << q;
  EXPECT_EQ(urlEncode({{"k", "v"}}), "k=v");
}

TEST(StringToSign, WorkedExample) {
  const Params p = {{"LogDay", "2015-01-01"}, {"Action", "DescribeCdnDomainLogs"}};
  EXPECT_EQ(stringToSign("GET", p),
            "GET&%2F&Action%3DDescribeCdnDomainLogs%26LogDay%3D2015-01-01");
  // Upper-case names sort before lower-case ones, and reserved characters in
  // a value are encoded twice.
  const Params q = {{"accessKeyId", "x"}, {"Version", "v"}, {"DomainName", "a&b=c"}};
  // The "&" in the value turns into %26 and then %2526, while the "&" between pairs is encoded
  // once, to %26.
  EXPECT_EQ(stringToSign("GET", q),
            "GET&%2F&DomainName%3Da%2526b%253Dc%26Version%3Dv%26accessKeyId%3Dx");
}

// Expected values computed independently with
//   printf '%s' "$STRING_TO_SIGN" | openssl dgst -sha1 -hmac "$SECRET&" -binary | base64
TEST(Sign, MatchesIndependentHmac) {
  struct Case {
    std::string secret;
    Params params;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"testsecret",
       {{"LogDay", "2015-01-01"}, {"Action", "DescribeCdnDomainLogs"}},
       "BUqtij4XYcuevbrJ0yXKNt+RBmw="},
      // An empty secret still keys the HMAC with "&".
      {"",
       {{"LogDay", "2015-01-01"}, {"Action", "DescribeCdnDomainLogs"}},
       "81RnLyg984+RV7j9gRTCPitZrkg="},
      {"k3y",
       {{"accessKeyId", "x"},
        {"LogDay", "2015 \xC3\xA9"},
        {"DomainName", "a&b=c"},
        {"Action", "DescribeCdnDomainLogs"},
        {"AccessKeyId", "testid"}},
       "QxTYBQnjeVF5yOwEqUAru3mgxT8="},
  };
  for (const auto& c : cases) {
    const std::string sig = sign("GET", c.secret, c.params);
    EXPECT_EQ(sig, c.signature);
    // A SHA-1 digest has 20 bytes, which base64 writes as 28 characters including one "=" of
    // padding.
    EXPECT_EQ(sig.size(), 28u);
  }
}

TEST(Sign, IndependentOfInsertionOrder) {
  Params a, b;
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"Format", "json"}, {"Version", "2014-11-11"}, {"accessKeyId", "id"}, {"LogDay", "d"}};
  for (const auto& e : entries) a.insert(e);
  // Filling the second map backwards exposes a signature that follows the container's order
  // instead of sorted names.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) b.insert(*it);
  EXPECT_EQ(sign("GET", "s", a), sign("GET", "s", b));
  EXPECT_NE(sign("GET", "s", a), sign("GET", "t", a));
}

}  // namespace
}  // namespace cdnlog::cloud::api
