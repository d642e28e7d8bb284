// libFuzzer target for GzipReader and GzipBodyDecoder: any bytes, read as a
// gzip file or pushed as a gzip body, must give the verdict and the output
// that zlib gives for them (read as a sequence of gzip members that ends
// exactly at the end of the input; an empty body is an empty plain body), and
// must never crash. The file is read three times: with the default buffers,
// with those the reader picks for the file, and with tiny ones, so that
// buffer ends fall inside headers, deflate data and trailers; the body is
// pushed whole and in pieces of a few bytes.
//
// Built with clang when CMake has CDNLOG_FUZZ=ON; scripts/fuzz builds and runs it.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gzip.h"
#include "platform/gzip_body.h"
#include "support/support.h"

namespace {

// Aborts with a message: libFuzzer keeps the input that did it.
[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "gzip_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

// An in-memory file, closed when it goes away.
struct MemFd {
  int fd = memfd_create("gzip_fuzz", MFD_CLOEXEC);
  MemFd() {
    if (fd < 0) fail("memfd_create", "");
  }
  ~MemFd() { close(fd); }
  MemFd(const MemFd&) = delete;
  MemFd& operator=(const MemFd&) = delete;

  std::string content() const {
    std::string s;
    char buf[65536];
    for (off_t off = 0;;) {
      const ssize_t n = pread(fd, buf, sizeof buf, off);
      if (n < 0) fail("pread", "");
      if (n == 0) return s;
      s.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
  }
};

struct Result {
  bool ok = false;
  std::string error;
  std::string output;
};

Result readAll(const MemFd& in, std::size_t inSize, std::size_t outSize) {
  if (lseek(in.fd, 0, SEEK_SET) != 0) fail("lseek", "");
  MemFd out;
  // Sizes of 0: the reader's own choice for the file.
  std::optional<cdnlog::platform::GzipReader> chosen;
  if (inSize == 0) {
    chosen.emplace(in.fd);
  } else {
    chosen.emplace(in.fd, inSize, outSize);
  }
  cdnlog::platform::GzipReader& reader = *chosen;
  Result r;
  if (auto err = reader.ReadHeader()) {
    r.error = err->message;
  } else if (auto err = reader.CopyTo(out.fd)) {
    r.error = err->message;
  } else {
    r.ok = true;
  }
  r.output = out.content();
  return r;
}

// The body pushed in pieces of `piece` bytes (all of it at once for 0).
Result pushBody(std::string_view bytes, std::size_t piece) {
  Result r;
  cdnlog::platform::GzipBodyDecoder decoder([&](const char* data, std::size_t size) {
    r.output.append(data, size);
    return true;
  });
  if (piece == 0) piece = bytes.size() + 1;
  cdnlog::MaybeError err;
  for (std::size_t at = 0; at < bytes.size() && !err; at += piece) {
    err = decoder.Write(bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  if (!err) err = decoder.Finish();
  r.ok = !err;
  if (err) r.error = err->message;
  return r;
}

bool prefixes(const std::string& x, const std::string& y) {
  const std::size_t n = std::min(x.size(), y.size());
  return x.compare(0, n, y, 0, n) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  MemFd in;
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = write(in.fd, data + done, size - done);
    if (n <= 0) fail("write", "");
    done += static_cast<std::size_t>(n);
  }

  const std::optional<std::string> want = testing_support::Gunzip(bytes);
  const struct {
    std::size_t in, out;
  } sizes[] = {{cdnlog::platform::GzipReader::kDefaultInputSize,
                cdnlog::platform::GzipReader::kDefaultOutputSize},
               {1 + size % 13, 1 + size % 7},
               {0, 0}};
  std::vector<Result> results;
  for (const auto& s : sizes) results.push_back(readAll(in, s.in, s.out));
  for (const std::size_t piece : {std::size_t{0}, 1 + size % 5}) {
    Result body = pushBody(bytes, piece);
    // An empty body is no gzip data at all, and decodes to nothing.
    if (size == 0 && !(body.ok && body.output.empty())) fail("empty body not taken", body.error);
    if (size > 0) results.push_back(std::move(body));
  }
  for (const Result& got : results) {
    if (got.ok != want.has_value()) {
      fail(got.ok ? "accepted what zlib rejects" : "rejected what zlib accepts", got.error);
    }
    if (got.ok && got.output != *want) fail("output differs from zlib's", "");
    if (!got.ok && got.error.empty()) fail("failure without a message", "");
  }
  // What the decodes passed on agrees (one is the start of the other), unless
  // the deflate data is corrupt: ISA-L may then write bytes of the bad block
  // before it finds the fault, and how far it got depends on the pieces.
  const bool corrupt = std::any_of(results.begin(), results.end(), [](const Result& r) {
    return r.error.starts_with("flate: ");
  });
  for (const Result& got : results) {
    if (!corrupt && !prefixes(got.output, results.front().output)) fail("outputs disagree", got.error);
  }
  return 0;
}
