#include "platform/gzip_label.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace cdnlog::platform {
namespace {

using testing_support::Gzip;

// What the consumer gets of `body`, written in pieces of `piece` bytes (0:
// at once), and the error of the last call, if any.
std::pair<std::string, std::string> take(const std::string& body, bool mayBeStored, size_t piece) {
  std::string out;
  GzipLabelledBody label([&out](const char* d, size_t n) { return out.append(d, n), true; }, mayBeStored);
  std::string err;
  const size_t step = piece == 0 ? std::max<size_t>(body.size(), 1) : piece;
  for (size_t at = 0; at < body.size() && err.empty(); at += step) {
    if (auto e = label.Write(body.data() + at, std::min(step, body.size() - at))) err = e->message;
  }
  if (err.empty()) {
    if (auto e = label.Finish()) err = e->message;
  }
  return {out, err};
}

TEST(GzipLabelledBody, TheFileAsStoredOrItsDecodingWhicheverIsGzip) {
  const std::string text = "203.0.113.1 - - [01/Jan/2015] \"GET / HTTP/1.1\" 200 1\n";
  const std::string gz = Gzip(text) + Gzip(text);  // a stored .gz of two members
  // A gzip header whose file name runs past the bytes held back: no decoded
  // byte comes before the limit, so the bytes are taken as they came.
  std::string longName = Gzip(text);
  longName[3] = 0x08;  // FNAME
  longName.insert(10, std::string(GzipLabelledBody::kUndecidedLimit + 10, 'n') + '\0');
  struct Case {
    std::string name;
    std::string body;
    std::string asStored;  // what a file that may be stored with the label gives ("!" + error)
    std::string decoded;   // what a reply to be decoded gives (the same)
  };
  const std::vector<Case> cases = {
      {"a label on the stored .gz", gz, gz, text + text},
      {"a .gz compressed again", Gzip(gz), gz, gz},
      {"an empty .gz compressed again", Gzip(Gzip("")), Gzip(""), Gzip("")},
      {"a label on nothing", "", "", ""},
      {"a label on a page", "<html>gone</html>", "<html>gone</html>", "!gzip: invalid header"},
      {"a compressed empty body", Gzip(""), Gzip(""), ""},
      // Its decoding began as gzip data does: a cut coding, not a stored file.
      {"a .gz compressed again, cut", Gzip(gz).substr(0, 30), "!unexpected EOF", "!unexpected EOF"},
      {"a header longer than what is held back", longName, longName, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      if (piece == 1 && c.body.size() > 4096) continue;  // a byte at a time: slow, and no news
      for (const bool mayBeStored : {true, false}) {
        const std::string& want = mayBeStored ? c.asStored : c.decoded;
        const auto [out, err] = take(c.body, mayBeStored, piece);
        if (want.starts_with("!")) {
          EXPECT_EQ("!" + err, want) << piece << mayBeStored;
        } else {
          EXPECT_EQ(err, "") << piece << mayBeStored;
          EXPECT_TRUE(out == want) << piece << mayBeStored << ": " << out.size() << " bytes";
        }
      }
    }
  }
}

}  // namespace
}  // namespace cdnlog::platform
