/*
 * Compares the text of status codes with a table, where 599 and 0 come back as bare numbers, and
 * probes the success range at its edges.
 */
#include "platform/http_status.h"

#include <gtest/gtest.h>

namespace cdnlog::platform {
namespace {

TEST(HttpStatusText, CodeAndStandardPhraseOrTheBareCode) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {404, "404 Not Found"},      {403, "403 Forbidden"},
      {503, "503 Service Unavailable"}, {429, "429 Too Many Requests"},
      {200, "200 OK"},             {599, "599"},
      {0, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(HttpStatusText(c.status), c.text) << c.status;
}

TEST(IsSuccessStatus, OnlyTwoHundreds) {
  EXPECT_TRUE(IsSuccessStatus(200));
  EXPECT_TRUE(IsSuccessStatus(206));
  EXPECT_TRUE(IsSuccessStatus(299));
  // 199 and 300 lie one step outside the range, so a bound off by one fails.
  EXPECT_FALSE(IsSuccessStatus(199));
  EXPECT_FALSE(IsSuccessStatus(300));
  EXPECT_FALSE(IsSuccessStatus(404));
}

}  // namespace
}  // namespace cdnlog::platform
