/*
 * Runs GzipBodyDecoder over gzip bodies built in memory and compares the plain bytes and the error
 * text with what is expected. Inputs are generated the same way on every run, so a failure
 * repeats. Decode drives the table tests: it cuts a body into pieces, passes them to Write in
 * order, calls Finish if no piece failed, and returns the collected output with the first error.
 * The last test drives the decoder itself, because its consumer has to refuse data.
 */
#include "platform/gzip_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace cdnlog::platform {
namespace {

using testing_support::Gzip;

// Adds whole log-like lines until there are at least n bytes, then trims to exactly n, so the last
// line may be cut short.
std::string Text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i)
    s += "203.0.113." + std::to_string(i % 250) + " GET /p/" + std::to_string(i * 7919 % 100003) +
         "\n";
  s.resize(n);
  return s;
}

std::string Noise(size_t n) {
  std::string s(n, '\0');
  // A xorshift generator; the seed must not be zero, because zero would stay zero and every byte
  // would be the same.
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

struct Outcome {
  std::string plain;
  MaybeError err;  // the first error of Write or Finish
};

// Feeds `body` in pieces cut at `cuts` (offsets, ascending), or in pieces of
// `step` bytes when cuts is empty.
Outcome Decode(const std::string& body, const std::vector<size_t>& cuts, size_t step = 0) {
  Outcome o;
  GzipBodyDecoder d([&](const char* p, size_t n) {
    o.plain.append(p, n);
    return true;
  });
  // Cuts win over step. They must ascend and stay within the body, or `to - from` below wraps
  // around. A 10-byte body with step 4 gets the bounds 4, 8 and 10; with neither cuts nor step it
  // goes in as one piece.
  std::vector<size_t> bounds = cuts;
  if (bounds.empty() && step > 0) {
    for (size_t at = step; at < body.size(); at += step) bounds.push_back(at);
  }
  bounds.push_back(body.size());
  size_t from = 0;
  for (size_t to : bounds) {
    // Finish is skipped after a failed Write, so the error kept is the one Write gave.
    if ((o.err = d.Write(body.data() + from, to - from))) return o;
    from = to;
  }
  o.err = d.Finish();
  return o;
}

TEST(GzipBodyDecoder, DecodesWholeBodiesHoweverSplit) {
  // Twelve full 256 KiB buffers and 11 bytes more, so given as one piece it makes Write go round
  // its loop at least thirteen times.
  const std::string a = Text(3 * 1024 * 1024 + 11);  // several output buffers' worth
  const std::string b = Noise(100 * 1024);           // stored blocks
  const std::string c = "short";
  const std::string ga = Gzip(a), gb = Gzip(b, 0), ge = Gzip(""),
                    gc = Gzip(c);
  const std::string multi = ga + gb + ge + gc;
  // A header with every optional field, read by the decoder's own parser.
  std::string extra = "AB\x02\0xy";
  gz_header fields{};
  fields.extra = reinterpret_cast<Bytef*>(extra.data());
  fields.extra_len = static_cast<uInt>(extra.size());
  fields.name = reinterpret_cast<Bytef*>(const_cast<char*>("access.log"));
  fields.comment = reinterpret_cast<Bytef*>(const_cast<char*>("a comment"));
  // With a header CRC present, the decoder compares it with its own running CRC of the header, so
  // a header byte it skipped or counted twice would show as an invalid header.
  fields.hcrc = 1;
  const std::string gf = Gzip(c, {.header = &fields});
  struct Case {
    std::string name;
    std::string body;
    std::string plain;
    std::vector<size_t> cuts;
    size_t step;
  };
  const std::vector<Case> cases = {
      {"one piece", ga, a, {}, 0},
      {"4 KiB pieces", ga, a, {}, 4096},
      {"stored blocks, 1000-byte pieces", gb, b, {}, 1000},
      {"empty member", ge, "", {}, 0},
      {"empty body", "", "", {}, 0},
      {"members in one piece", multi, a + b + c, {}, 0},
      {"cut at each member boundary",
       multi,
       a + b + c,
       {ga.size(), ga.size() + gb.size(), ga.size() + gb.size() + ge.size()},
       0},
      {"cut one byte after each boundary",
       multi,
       a + b + c,
       {ga.size() + 1, ga.size() + gb.size() + 1, ga.size() + gb.size() + ge.size() + 1},
       0},
      {"cut inside trailers", multi, a + b + c, {ga.size() - 3, ga.size() + gb.size() - 5}, 0},
      {"byte by byte", gc + ge + gc, c + c, {}, 1},
      {"header fields, byte by byte", gc + gf + gc, c + c + c, {}, 1},
      {"header fields, cut after each", gf + gf, c + c, {}, 0},
  };
  for (const auto& k : cases) {
    const Outcome o = Decode(k.body, k.cuts, k.step);
    // The message after << is evaluated only when the check fails, which is when o.err holds a
    // value.
    EXPECT_FALSE(o.err) << k.name << ": " << o.err->message;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
    EXPECT_TRUE(o.plain == k.plain)
        << k.name << ": got " << o.plain.size() << " of " << k.plain.size() << " bytes";
  }
}

TEST(GzipBodyDecoder, RejectsDamagedBodies) {
  const std::string plain = Text(200 * 1024);
  const std::string g = Gzip(plain);
  auto withByte = [&](size_t at, char v) {
    std::string s = g;
    s[at] = v;
    return s;
  };
  // XOR with a nonzero value changes the byte whatever it was.
  auto flipped = [&](size_t at) { return withByte(at, static_cast<char>(g[at] ^ 0x55)); };
  struct Case {
    std::string name;
    std::string body;
    std::string message;  // exact, or the start of it when prefixOnly
    bool prefixOnly = false;
  };
  // Offsets from the end follow the 8-byte trailer: size - 6 lies in the CRC-32, size - 2 in the
  // length. Garbage after a member is judged only once ten bytes are in, so the four of "junk" end
  // as an unexpected EOF while the longer text is an invalid header. The 0xff bytes start right
  // after a 10-byte header, where their low three bits select a reserved deflate block type.
  const std::vector<Case> cases = {
      {"not gzip", "<html>502 Bad Gateway</html>", "gzip: invalid header"},
      {"bad magic", withByte(1, 0x00), "gzip: invalid header"},
      {"not deflate", withByte(2, 7), "gzip: invalid header"},
      {"cut in header", g.substr(0, 5), "unexpected EOF"},
      {"cut in data", g.substr(0, g.size() / 2), "unexpected EOF"},
      {"cut in trailer", g.substr(0, g.size() - 3), "unexpected EOF"},
      {"cut before trailer", g.substr(0, g.size() - 8), "unexpected EOF"},
      {"bad crc", flipped(g.size() - 6), "gzip: invalid checksum"},
      {"bad length", flipped(g.size() - 2), "gzip: invalid checksum"},
      {"garbage after member", g + "<html>not a member</html>", "gzip: invalid header"},
      {"short garbage after member", g + "junk", "unexpected EOF"},
      {"second member cut", g + g.substr(0, 20), "unexpected EOF"},
      {"corrupt data", g.substr(0, 10) + std::string("\xff\xff\xff\xff\xff\xff", 6) + g.substr(16),
       "flate: corrupt input before offset ", true},
  };
  for (const auto& k : cases) {
    // Step 0 gives the body in one piece. With 7-byte pieces neither the 10-byte fixed header nor
    // the 8-byte trailer fits in one piece, and the error must still be the same.
    for (size_t step : {size_t{0}, size_t{7}}) {
      const Outcome o = Decode(k.body, {}, step);
      ASSERT_TRUE(o.err) << k.name << " step " << step;
      if (k.prefixOnly) {
        EXPECT_TRUE(o.err->message.starts_with(k.message)) << k.name << ": " << o.err->message;
      } else {
        EXPECT_EQ(o.err->message, k.message) << k.name << " step " << step;
      }
      // What came out before the damage is a prefix of the plain text.
      EXPECT_EQ(plain.compare(0, o.plain.size(), o.plain), 0) << k.name;
    }
  }
}

// A body that goes wrong after whole members still hands on their plain
// bytes before the error: the download keeps all that was verified.
TEST(GzipBodyDecoder, PassesOnWhatCameBeforeAFault) {
  // 600 KiB is two full output buffers and 88 KiB. With the body in one piece, the garbage after
  // the member is met in the same Decode call that produced those 88 KiB, so they are lost if
  // Write returns the error before calling the consumer.
  const std::string plain = Text(600 * 1024);
  const std::string g = Gzip(plain);
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"garbage after member", g + "<html>not a member</html>", "gzip: invalid header"},
      {"second member cut", g + g.substr(0, g.size() / 2), "unexpected EOF"},
      {"second member's crc", g + g.substr(0, g.size() - 8) + "\x01\x02\x03\x04" + g.substr(g.size() - 4),
       "gzip: invalid checksum"},
  };
  for (const auto& k : cases) {
    for (size_t step : {size_t{0}, size_t{4096}}) {
      const Outcome o = Decode(k.body, {}, step);
      ASSERT_TRUE(o.err) << k.name;
      EXPECT_EQ(o.err->message, k.message) << k.name;
      // Only a lower bound, since part or all of the second member's text may also come out before
      // its fault is found.
      EXPECT_GE(o.plain.size(), plain.size()) << k.name << " step " << step;
      EXPECT_EQ((plain + plain).compare(0, o.plain.size(), o.plain), 0) << k.name;
    }
  }
}

TEST(GzipBodyDecoder, ConsumerCanStopIt) {
  // Eight output buffers' worth, so a decoder that ignored the refusal would call the consumer
  // again.
  const std::string plain = Text(2 * 1024 * 1024);
  const std::string g = Gzip(plain);
  int calls = 0;
  GzipBodyDecoder d([&](const char*, size_t) {
    ++calls;
    return false;
  });
  // A refusal is not reported as an error. Finish is not called here: the decoder is still inside
  // the member and would report an unexpected EOF.
  EXPECT_FALSE(d.Write(g.data(), g.size()));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace cdnlog::platform
