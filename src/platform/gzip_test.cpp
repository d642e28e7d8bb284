#include "platform/gzip.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/support.h"

namespace cdnlog::platform {
namespace {

// ---- inputs; zlib makes them and is the reference decoder ----

using testing_support::Gunzip;
using testing_support::Gzip;
using testing_support::GzipOptions;

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A member whose deflate data was made against a preset dictionary, which a
// gzip reader never has: its first match reaches back before the member's start.
std::string memberNeedingDictionary(std::string_view dict, std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
  std::string raw(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(raw.data());
  z.avail_out = static_cast<uInt>(raw.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  raw.resize(z.total_out);
  deflateEnd(&z);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10) + raw + le32(static_cast<uint32_t>(crc)) +
         le32(static_cast<uint32_t>(data.size()));
}

// Text shaped like a CDN access log, the same for the same seed.
std::string logText(std::size_t bytes, unsigned seed) {
  static const char* const kPaths[] = {"/", "/index.html", "/img/logo.png", "/static/app.js",
                                       "/api/v1/items", "/video/seg-%u.ts"};
  static const char* const kAgents[] = {
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X)", "curl/7.88.1", "-"};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(bytes + 512);
  char line[512];
  char path[64];
  while (out.size() < bytes) {
    std::snprintf(path, sizeof path, kPaths[rng() % 6], static_cast<unsigned>(rng() % 100000));
    const int n = std::snprintf(
        line, sizeof line,
        "[04/Mar/2015:05:%02u:%02u +0800] 10.%u.%u.%u - %u \"%s\" \"GET http://www.example.com%s "
        "HTTP/1.1\" %u %u %u \"-\" \"%s\"\n",
        static_cast<unsigned>(rng() % 60), static_cast<unsigned>(rng() % 60),
        static_cast<unsigned>(rng() % 256), static_cast<unsigned>(rng() % 256),
        static_cast<unsigned>(rng() % 256), static_cast<unsigned>(rng() % 5000), rng() % 4 ? "HIT" : "MISS",
        path, rng() % 10 ? 200u : 404u, static_cast<unsigned>(rng() % 200000),
        static_cast<unsigned>(rng() % 900), kAgents[rng() % 4]);
    out.append(line, static_cast<std::size_t>(n));
  }
  out.resize(bytes);
  return out;
}

// ---- running the reader ----

// An in-memory file; reads and writes behave as on a regular file.
class MemFile {
 public:
  MemFile() : fd_(memfd_create("gzip_test", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create");
  }
  explicit MemFile(std::string_view content) : MemFile() {
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = write(fd_, content.data() + done, content.size() - done);
      if (n <= 0) throw std::runtime_error("write");
      done += static_cast<std::size_t>(n);
    }
    lseek(fd_, 0, SEEK_SET);
  }
  ~MemFile() { close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  int fd() const { return fd_; }
  std::string content() const {
    std::string s;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n < 0) throw std::runtime_error("pread");
      if (n == 0) return s;
      s.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
  }

 private:
  int fd_;
};

// Writing to a pipe nobody reads gives EPIPE instead of killing the process,
// as in the tool, which ignores SIGPIPE.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &ignore, &old_) != 0) throw std::runtime_error("sigaction");
  }
  ~IgnoreSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  struct sigaction old_ {};
};

enum class FailsIn { kNothing, kHeader, kCopy };

struct Outcome {
  FailsIn failsIn = FailsIn::kNothing;
  std::string error;
  std::string output;
};

// What the decompression task does: header first, then the copy.
Outcome runReader(GzipReader& reader) {
  MemFile out;
  Outcome o;
  if (auto err = reader.ReadHeader()) {
    o.failsIn = FailsIn::kHeader;
    o.error = err->message;
  } else if (auto err = reader.CopyTo(out.fd())) {
    o.failsIn = FailsIn::kCopy;
    o.error = err->message;
  }
  o.output = out.content();
  return o;
}

Outcome runReader(int inFd, std::size_t inSize, std::size_t outSize) {
  GzipReader reader(inFd, inSize, outSize);
  return runReader(reader);
}

Outcome decode(std::string_view input, std::size_t inSize = GzipReader::kDefaultInputSize,
               std::size_t outSize = GzipReader::kDefaultOutputSize) {
  MemFile in(input);
  return runReader(in.fd(), inSize, outSize);
}

// Buffer sizes every table case runs under: the defaults, a byte at a time,
// and odd small sizes that put buffer ends at every kind of place.
struct Sizes {
  std::size_t in, out;
};
const Sizes kSizes[] = {{GzipReader::kDefaultInputSize, GzipReader::kDefaultOutputSize},
                        {1, 1},
                        {7, 13},
                        {300, 4096}};

std::string sizesName(const Sizes& s) {
  return "in=" + std::to_string(s.in) + " out=" + std::to_string(s.out);
}

// ---- the table ----

TEST(GzipReader, Table) {
  const std::string text = logText(20000, 1);
  const std::string one = Gzip(text);
  const std::string a = logText(3000, 2), b = logText(5000, 3), c = logText(700, 4);
  const std::string ma = Gzip(a), mb = Gzip(b), mc = Gzip(c);
  const std::string empty = Gzip("");

  std::string extra = "AB\x04\0wxyz";  // one subfield "AB" of 4 bytes
  std::string longName(300 * 1024, 'n');  // longer than an input buffer
  gz_header full{};
  full.extra = reinterpret_cast<Bytef*>(extra.data());
  full.extra_len = static_cast<uInt>(extra.size());
  full.name = reinterpret_cast<Bytef*>(const_cast<char*>("access.log"));
  full.comment = reinterpret_cast<Bytef*>(const_cast<char*>("a comment"));
  full.hcrc = 1;
  const std::string withFields = Gzip(a, {.header = &full});
  ASSERT_EQ(static_cast<unsigned char>(withFields[3]), 0x1e);  // FHCRC|FEXTRA|FNAME|FCOMMENT
  const std::size_t hcrcAt = 10 + 2 + extra.size() + sizeof "access.log" + sizeof "a comment";
  gz_header named{};
  named.name = reinterpret_cast<Bytef*>(longName.data());
  named.hcrc = 1;
  const std::string withLongName = Gzip(b, {.header = &named});

  auto flip = [](std::string s, std::size_t at, unsigned char mask) {
    s.at(at) = static_cast<char>(s.at(at) ^ mask);
    return s;
  };
  auto cut = [](const std::string& s, std::size_t n) { return s.substr(0, s.size() - n); };
  const std::string html = "<html><head><title>404 Not Found</title></head><body>nothing</body></html>\n";

  struct Case {
    std::string name;
    std::string input;
    FailsIn failsIn;
    std::string error;   // empty for success
    std::string output;  // success: the output; failure: output must be a prefix of it
  };
  const std::vector<Case> cases = {
      {"empty input", "", FailsIn::kHeader, "EOF", ""},
      {"5 bytes of a header", one.substr(0, 5), FailsIn::kHeader, "unexpected EOF", ""},
      {"html page", html, FailsIn::kHeader, "gzip: invalid header", ""},
      {"short non-gzip", "ab", FailsIn::kHeader, "gzip: invalid header", ""},
      {"second magic byte wrong", flip(one, 1, 0x01), FailsIn::kHeader, "gzip: invalid header", ""},
      {"method not deflate", flip(one, 2, 0x0f), FailsIn::kHeader, "gzip: invalid header", ""},
      {"reserved flag 0x20", flip(one, 3, 0x20), FailsIn::kHeader, "gzip: invalid header", ""},
      {"reserved flag 0x80", flip(one, 3, 0x80), FailsIn::kHeader, "gzip: invalid header", ""},
      {"header only", one.substr(0, 10), FailsIn::kCopy, "unexpected EOF", ""},
      {"single member", one, FailsIn::kNothing, "", text},
      {"two members", ma + mb, FailsIn::kNothing, "", a + b},
      {"three members", ma + mb + mc, FailsIn::kNothing, "", a + b + c},
      {"empty member alone", empty, FailsIn::kNothing, "", ""},
      {"empty member between", ma + empty + mb, FailsIn::kNothing, "", a + b},
      {"empty members around", empty + ma + empty + empty, FailsIn::kNothing, "", a},
      {"all header fields", withFields, FailsIn::kNothing, "", a},
      {"all header fields, then plain", withFields + mb, FailsIn::kNothing, "", a + b},
      {"name longer than a buffer", ma + withLongName, FailsIn::kNothing, "", a + b},
      {"bad header crc", flip(withFields, hcrcAt, 0x01), FailsIn::kHeader, "gzip: invalid header", ""},
      {"bad header crc, second member", mb + flip(withFields, hcrcAt + 1, 0x80), FailsIn::kCopy,
       "gzip: invalid header", b},
      {"name changed under header crc", flip(withFields, 10 + 2 + extra.size() + 1, 0x20),
       FailsIn::kHeader, "gzip: invalid header", ""},
      {"cut inside extra field", withFields.substr(0, 14), FailsIn::kHeader, "unexpected EOF", ""},
      {"cut inside name", withFields.substr(0, 10 + 2 + extra.size() + 3), FailsIn::kHeader,
       "unexpected EOF", ""},
      {"cut inside header crc", withFields.substr(0, hcrcAt + 1), FailsIn::kHeader, "unexpected EOF", ""},
      {"deflate data cut in half", one.substr(0, one.size() / 2), FailsIn::kCopy, "unexpected EOF", text},
      {"deflate data cut by one byte", cut(one, 9), FailsIn::kCopy, "unexpected EOF", text},
      {"trailer missing", cut(one, 8), FailsIn::kCopy, "unexpected EOF", text},
      {"trailer cut", cut(one, 3), FailsIn::kCopy, "unexpected EOF", text},
      {"last member's trailer cut", ma + cut(mb, 1), FailsIn::kCopy, "unexpected EOF", a + b},
      {"crc flipped", flip(one, one.size() - 8, 0x01), FailsIn::kCopy, "gzip: invalid checksum", text},
      {"crc flipped, high byte", flip(one, one.size() - 5, 0x80), FailsIn::kCopy,
       "gzip: invalid checksum", text},
      {"isize wrong", flip(one, one.size() - 4, 0x01), FailsIn::kCopy, "gzip: invalid checksum", text},
      {"isize wrong, high byte", flip(one, one.size() - 1, 0x01), FailsIn::kCopy,
       "gzip: invalid checksum", text},
      {"middle member's crc", ma + flip(mb, mb.size() - 7, 0x10) + mc, FailsIn::kCopy,
       "gzip: invalid checksum", a + b},
      {"trailing byte", one + "x", FailsIn::kCopy, "gzip: invalid header", text},
      {"trailing short garbage", one + "xyz", FailsIn::kCopy, "gzip: invalid header", text},
      {"trailing zeros", one + std::string(512, '\0'), FailsIn::kCopy, "gzip: invalid header", text},
      {"trailing long garbage", one + text, FailsIn::kCopy, "gzip: invalid header", text},
      {"trailing html", ma + mb + html, FailsIn::kCopy, "gzip: invalid header", a + b},
      {"trailing magic only", one + "\x1f", FailsIn::kCopy, "unexpected EOF", text},
      {"trailing partial header", one + one.substr(0, 7), FailsIn::kCopy, "unexpected EOF", text},
      {"trailing bad method", one + flip(one, 2, 0x0f), FailsIn::kCopy, "gzip: invalid header", text},
      {"trailing header only", one + one.substr(0, 10), FailsIn::kCopy, "unexpected EOF", text + text},
  };

  for (const Case& c : cases) {
    // The reference must agree with each case, or the case is wrong.
    const auto ref = Gunzip(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(ref.has_value()) << c.name;
      ASSERT_EQ(*ref, c.output) << c.name;
    } else {
      ASSERT_FALSE(ref.has_value()) << c.name;
    }
    for (const Sizes& s : kSizes) {
      const Outcome o = decode(c.input, s.in, s.out);
      SCOPED_TRACE(c.name + " " + sizesName(s));
      EXPECT_EQ(o.error, c.error);
      EXPECT_EQ(o.failsIn, c.failsIn);
      if (c.error.empty()) {
        EXPECT_TRUE(o.output == c.output) << "output differs, " << o.output.size() << " bytes";
      } else {
        EXPECT_TRUE(std::string_view(c.output).starts_with(o.output))
            << "output is not a prefix of the content, " << o.output.size() << " bytes";
      }
    }
  }
}

// Every bit of a trailer counts: CRC-32 and ISIZE both, in full.
TEST(GzipReader, EveryTrailerBitIsChecked) {
  const std::string text = logText(3000, 12);
  const std::string member = Gzip(text);
  for (std::size_t at = member.size() - 8; at < member.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = member;
      bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
      for (const std::size_t in : {std::size_t{3}, GzipReader::kDefaultInputSize}) {
        const Outcome o = decode(bad + member, in);
        EXPECT_EQ(o.error, "gzip: invalid checksum") << "byte " << at << " bit " << bit << " in=" << in;
      }
    }
  }
}

// Deflate data that is wrong in itself. The fault's offset is reported as an
// upper bound: past the damaged byte, and within the input.
TEST(GzipReader, CorruptDeflateData) {
  const std::string text = logText(50000, 5);
  const std::string one = Gzip(text);
  const std::string stored = Gzip(text.substr(0, 1000), {.level = 0});
  ASSERT_EQ(stored[10], '\x01');  // one final stored block; LEN and NLEN follow
  const std::string firstText = logText(4000, 6);
  const std::string first = Gzip(firstText);

  auto flip = [](std::string s, std::size_t at, unsigned char mask) {
    s.at(at) = static_cast<char>(s.at(at) ^ mask);
    return s;
  };
  struct Case {
    std::string name;
    std::string input;
    std::size_t damagedAt;
  };
  const std::vector<Case> cases = {
      {"reserved block type", flip(one, 10, 0x06), 10},
      {"stored length check", flip(stored, 13, 0x01), 13},
      {"match before the start", memberNeedingDictionary(text.substr(0, 4000), text.substr(0, 2000)), 10},
      {"reserved block type in second member", first + flip(one, 10, 0x06), first.size() + 10},
      // The previous member's output sits just before in the output buffer,
      // and its CRC would even match: still not data this member holds.
      {"match into the previous member", first + memberNeedingDictionary(firstText, firstText),
       first.size() + 10},
  };
  const std::string prefix = "flate: corrupt input before offset ";
  for (const Case& c : cases) {
    ASSERT_FALSE(Gunzip(c.input).has_value()) << c.name;
    for (const Sizes& s : kSizes) {
      SCOPED_TRACE(c.name + " " + sizesName(s));
      const Outcome o = decode(c.input, s.in, s.out);
      EXPECT_EQ(o.failsIn, FailsIn::kCopy);
      ASSERT_TRUE(o.error.starts_with(prefix)) << o.error;
      std::size_t offset = 0;
      const char* end = o.error.data() + o.error.size();
      const auto [ptr, ec] = std::from_chars(o.error.data() + prefix.size(), end, offset);
      ASSERT_TRUE(ec == std::errc() && ptr == end && ptr != o.error.data() + prefix.size()) << o.error;
      EXPECT_GT(offset, c.damagedAt);
      EXPECT_LE(offset, c.input.size());
    }
  }

  // Damage anywhere in the deflate data of a long member is never taken for
  // good data: whatever the message, it is an error.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    const std::size_t at = 10 + rng() % (one.size() - 18);
    const std::string bad = flip(one, at, static_cast<unsigned char>(1u << (rng() % 8)));
    const Outcome o = decode(bad);
    EXPECT_FALSE(o.error.empty()) << "flipped byte " << at;
  }
}

// ---- buffer boundaries ----

// Every position of a member boundary relative to the end of the input
// buffer: a small multi-member file read with every input size from one byte
// to more than the whole file.
TEST(GzipReader, EveryInputBufferSize) {
  const std::string a = logText(900, 8), c = logText(2500, 9);
  gz_header h{};
  h.name = reinterpret_cast<Bytef*>(const_cast<char*>("part"));
  h.hcrc = 1;
  const std::string input =
      Gzip(a) + Gzip("") + Gzip(c, {.header = &h}) + Gzip(a, {.level = 0});
  const std::string want = a + c + a;
  ASSERT_EQ(Gunzip(input), want);
  for (std::size_t in = 1; in <= input.size() + 1; ++in) {
    for (const std::size_t out : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 16}) {
      if (out == 1 && in > 64) continue;  // a write per byte: slow, and the table covers it
      const Outcome o = decode(input, in, out);
      ASSERT_EQ(o.error, "") << "in=" << in << " out=" << out;
      ASSERT_TRUE(o.output == want) << "in=" << in << " out=" << out;
    }
  }
}

// Members large enough for ISA-L's fast path, with the first member ending
// exactly at the end of the input buffer and within a few bytes either side
// (in the deflate data, the trailer, or the next header).
TEST(GzipReader, MemberEndsAtInputBufferEnd) {
  const std::string a = logText(700 * 1024, 10), b = logText(300 * 1024, 11);
  struct Variant {
    std::string name;
    std::string first;
  };
  const std::vector<Variant> variants = {
      {"default", Gzip(a)},
      {"fixed codes", Gzip(a, {.level = 1, .strategy = Z_FIXED})},
      {"stored", Gzip(a, {.level = 0})},
  };
  const std::string second = Gzip(b);
  for (const Variant& v : variants) {
    const std::string input = v.first + second + Gzip("") + second;
    const std::string want = a + b + b;
    for (int d = -12; d <= 12; ++d) {
      const std::size_t in = v.first.size() + static_cast<std::size_t>(d);
      const Outcome o = decode(input, in, GzipReader::kDefaultOutputSize);
      ASSERT_EQ(o.error, "") << v.name << " d=" << d;
      ASSERT_TRUE(o.output == want) << v.name << " d=" << d;
    }
  }
  // With the reader's default input size: the first member padded through
  // its name field to end at, just before, and just after the buffer's end.
  const std::size_t base = Gzip(b).size();
  for (int d = -1; d <= 1; ++d) {
    std::string name(GzipReader::kDefaultInputSize - base - 1 + static_cast<std::size_t>(d), 'n');
    gz_header h{};
    h.name = reinterpret_cast<Bytef*>(name.data());
    const std::string first = Gzip(b, {.header = &h});
    ASSERT_EQ(first.size(), GzipReader::kDefaultInputSize + static_cast<std::size_t>(d));
    const Outcome o = decode(first + second);
    ASSERT_EQ(o.error, "") << "d=" << d;
    ASSERT_TRUE(o.output == b + b) << "d=" << d;
  }
}

// Reads from a pipe return whatever has arrived, in pieces of any size.
TEST(GzipReader, ShortReadsFromPipe) {
  std::string input, want;
  for (unsigned i = 0; i < 12; ++i) {
    const std::string part = logText(1000 + i * 37000, 20 + i);
    input += Gzip(part, {.level = static_cast<int>(i % 10)});
    want += part;
  }
  IgnoreSigpipe ignoreSigpipe;  // the writer must not die if the reader stops early
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::thread writer([&] {
    std::mt19937 rng(3);
    std::size_t done = 0;
    while (done < input.size()) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 5000, input.size() - done);
      const ssize_t w = write(p[1], input.data() + done, n);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    close(p[1]);
  });
  const Outcome o = runReader(p[0], GzipReader::kDefaultInputSize, GzipReader::kDefaultOutputSize);
  close(p[0]);
  writer.join();
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.output == want);
}

// Tens of megabytes of log text in members of very different sizes and
// compression settings, against zlib's reading of the same bytes.
TEST(GzipReader, LongFileMatchesZlib) {
  std::mt19937 rng(99);
  std::string input, want;
  unsigned seed = 100;
  while (want.size() < 40u * 1024 * 1024) {
    const std::size_t size = rng() % 4 == 0 ? rng() % 5000 : rng() % (6u * 1024 * 1024);
    const std::string part = logText(size, seed++);
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    const GzipOptions opt{.level = static_cast<int>(rng() % 10), .strategy = strategies[rng() % 5]};
    input += Gzip(part, opt);
    want += part;
  }
  const auto ref = Gunzip(input);
  ASSERT_TRUE(ref.has_value());
  ASSERT_TRUE(*ref == want);
  const Outcome o = decode(input);
  EXPECT_EQ(o.error, "");
  ASSERT_EQ(o.output.size(), want.size());
  EXPECT_TRUE(o.output == want);
}

// Thousands of readers run at once, so a reader over a regular file holds an
// input buffer no larger than the file (a page at least), and still reads the
// whole file through it; other inputs get the default size.
TEST(GzipReader, InputBufferFitsTheFile) {
  const std::string a = logText(3000, 40), b = logText(200 * 1024, 41), c = logText(400 * 1024, 42);
  struct Case {
    std::string name;
    std::string input;
    std::size_t bufferSize;
    std::string error;
  };
  const std::string stored = Gzip(b, 0) + Gzip(a);  // ends at the buffer's end
  const std::string large = Gzip(c, 0);
  const std::vector<Case> cases = {
      {"empty file", "", 4096, "EOF"},
      {"smaller than a page", Gzip(a), 4096, ""},
      {"two members", stored, stored.size(), ""},
      {"cut short", stored.substr(0, stored.size() - 1), stored.size() - 1, "unexpected EOF"},
      {"larger than the default", large, GzipReader::kDefaultInputSize, ""},
  };
  ASSERT_GT(stored.size(), 4096u);
  ASSERT_LT(stored.size(), GzipReader::kDefaultInputSize);
  ASSERT_GT(large.size(), GzipReader::kDefaultInputSize);
  for (const Case& c : cases) {
    MemFile in(c.input);
    GzipReader reader(in.fd());
    EXPECT_EQ(reader.InputBufferSize(), c.bufferSize) << c.name;
    const Outcome o = runReader(reader);
    EXPECT_EQ(o.error, c.error) << c.name;
    const auto want = Gunzip(c.input);
    ASSERT_EQ(want.has_value(), c.error.empty()) << c.name;
    if (want) {
      EXPECT_TRUE(o.output == *want) << c.name;
    }
  }

  // A pipe has no size to go by.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const std::string small = Gzip(a);
  ASSERT_EQ(write(p[1], small.data(), small.size()), static_cast<ssize_t>(small.size()));
  close(p[1]);
  GzipReader reader(p[0]);
  EXPECT_EQ(reader.InputBufferSize(), GzipReader::kDefaultInputSize);
  const Outcome o = runReader(reader);
  close(p[0]);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.output, a);
}

// ---- reading, writing and call order ----

TEST(GzipReader, WriteFailures) {
  const std::string input = Gzip(logText(3u * 1024 * 1024, 30));

  {
    MemFile in(input);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    GzipReader reader(in.fd());
    ASSERT_FALSE(reader.ReadHeader().has_value());
    const auto err = reader.CopyTo(full);
    close(full);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "write: no space left on device");
  }
  {
    // A reader that went away.
    IgnoreSigpipe ignoreSigpipe;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    MemFile in(input);
    GzipReader reader(in.fd());
    ASSERT_FALSE(reader.ReadHeader().has_value());
    const auto err = reader.CopyTo(p[1]);
    close(p[1]);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "write: broken pipe");
  }
}

TEST(GzipReader, ReadFailure) {
  // read(2) on a directory fails with EISDIR.
  const int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  GzipReader reader(dir);
  const auto err = reader.ReadHeader();
  close(dir);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "read: is a directory");
}

TEST(GzipReader, ResetReadsAnotherFileAfterAnyOutcome) {
  // One reader through files that stop it at every stage: whatever the last
  // one left behind (input, output, a member half read, an error) must not
  // reach the next.
  const std::string text = logText(300000, 7);
  const std::string gz = Gzip(text);
  struct Step {
    std::string input;
    FailsIn failsIn;
    std::string error;
    std::string output;
  };
  const std::vector<Step> steps = {
      {gz, FailsIn::kNothing, "", text},
      {gz.substr(0, gz.size() / 2), FailsIn::kCopy, "unexpected EOF", ""},
      {Gzip("short\n") + Gzip("two\n"), FailsIn::kNothing, "", "short\ntwo\n"},
      {"<html>", FailsIn::kHeader, "gzip: invalid header", ""},
      {gz, FailsIn::kNothing, "", text},
  };
  GzipReader reader(-1, 4096, 4096);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    MemFile in(steps[i].input);
    reader.Reset(in.fd());
    const Outcome o = runReader(reader);
    EXPECT_EQ(o.failsIn, steps[i].failsIn);
    EXPECT_EQ(o.error, steps[i].error);
    if (steps[i].failsIn == FailsIn::kNothing) {
      EXPECT_TRUE(o.output == steps[i].output);
    } else if (steps[i].failsIn == FailsIn::kCopy) {
      EXPECT_EQ(text.compare(0, o.output.size(), o.output), 0);  // a prefix, nothing else
    }
  }
}

// The caller deletes the compressed file when CopyTo succeeds, so no call
// out of order may succeed.
TEST(GzipReader, CallOrder) {
  const std::string input = Gzip("hello\n");
  MemFile out;
  {
    MemFile in(input);
    GzipReader reader(in.fd());
    EXPECT_TRUE(reader.CopyTo(out.fd()).has_value()) << "CopyTo before ReadHeader";
  }
  {
    MemFile in("junk");
    GzipReader reader(in.fd());
    EXPECT_TRUE(reader.ReadHeader().has_value());
    EXPECT_TRUE(reader.CopyTo(out.fd()).has_value()) << "CopyTo after a failed ReadHeader";
  }
  {
    MemFile in(input + "junk");
    GzipReader reader(in.fd());
    EXPECT_FALSE(reader.ReadHeader().has_value());
    EXPECT_TRUE(reader.CopyTo(out.fd()).has_value());
    EXPECT_TRUE(reader.CopyTo(out.fd()).has_value()) << "CopyTo again after a failed CopyTo";
  }
  EXPECT_EQ(out.content(), "hello\n");  // from the member before the junk
}

}  // namespace
}  // namespace cdnlog::platform
