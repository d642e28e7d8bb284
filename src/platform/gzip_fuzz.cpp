// libFuzzer target for GzipReader: any bytes, read as a gzip file, must give
// the verdict and the output that zlib gives for them (read as a sequence of
// gzip members that ends exactly at the end of the input), and must never
// crash. Each input is read twice: with the default buffers and with tiny
// ones, so that buffer ends fall inside headers, deflate data and trailers.
//
// Built with clang when CMake has CDNLOG_FUZZ=ON; scripts/fuzz builds and runs it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gzip.h"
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
  cdnlog::platform::GzipReader reader(in.fd, inSize, outSize);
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
               {1 + size % 13, 1 + size % 7}};
  for (const auto& s : sizes) {
    const Result got = readAll(in, s.in, s.out);
    if (got.ok != want.has_value()) {
      fail(got.ok ? "accepted what zlib rejects" : "rejected what zlib accepts", got.error);
    }
    if (got.ok && got.output != *want) fail("output differs from zlib's", "");
    if (!got.ok && got.error.empty()) fail("failure without a message", "");
  }
  return 0;
}
