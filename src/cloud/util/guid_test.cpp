/*
 * Pins the encoders to known outputs, then drives GetGuid through its RandomSource argument: a
 * zero-filling source makes the nonce reproducible, a failing one exercises the error path. Only
 * the freshness test draws on the default source.
 */
#include "cloud/util/guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>

namespace cdnlog::cloud::util {
namespace {

TEST(Guid, Encodings) {
  // Reference values from md5sum and base64 (with "+/" turned into "-_").
  EXPECT_EQ(GetMd5String(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetMd5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // These 24 bits split into the 6-bit values 62, 63, 63, 62, so both replaced characters appear.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff\xfe"), "-__-");
  EXPECT_EQ(Base64UrlEncode("a"), "YQ==");
  // 48 is a multiple of 3, so there is no padding: 48 / 3 * 4 = 64.
  EXPECT_EQ(Base64UrlEncode(std::string(48, '\0')).size(), 64u);
}

TEST(Guid, IsMd5OfUrlSafeBase64OfRandomBytes) {
  std::string guid;
  auto zeros = [](unsigned char* buf, size_t len) -> MaybeError {
    std::memset(buf, 0, len);
    return std::nullopt;
  };
  ASSERT_FALSE(GetGuid(guid, zeros));
  // head -c 48 /dev/zero | base64 -w0 | tr '+/' '-_' | md5sum
  EXPECT_EQ(guid, "d289a97565bc2d27ac8b8545a5ddba45");
}

TEST(Guid, FreshEachCall) {
  std::string a, b;
  ASSERT_FALSE(GetGuid(a));
  ASSERT_FALSE(GetGuid(b));
  auto isHex32 = [](const std::string& s) {
    return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  EXPECT_TRUE(isHex32(a)) << a;
  EXPECT_TRUE(isHex32(b)) << b;
  EXPECT_NE(a, b);
}

TEST(Guid, RandomSourceFailureIsReturned) {
  // A preset value shows that a failed call does not write to guid.
  std::string guid = "unchanged";
  auto broken = [](unsigned char*, size_t) -> MaybeError { return Error("no entropy"); };
  const MaybeError err = GetGuid(guid, broken);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "no entropy");
  EXPECT_EQ(guid, "unchanged");
}

}  // namespace
}  // namespace cdnlog::cloud::util
