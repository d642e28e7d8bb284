// The reader is a pull loop around GzipDecoder, which does all of the gzip
// work (headers, inflating, trailers, the member loop): read(2) into the input
// buffer, hand it all to the decoder with the room left in the output buffer,
// write(2) the output buffer when it is full and once more at the end.
//
// The decoder takes every input piece whole, so each read fills the input
// buffer from its start. Output from several small members collects in the
// output buffer, so a file of many small members does not cost a write per
// member. Both buffers are allocated once per reader; the input buffer is no
// larger than a regular file needs, as thousands of readers may run at once.
// (The output buffer keeps its size: a file's plain size is not known before
// it is read.)
#include "platform/gzip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

namespace cdnlog::platform {
namespace {

MaybeError writeAll(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", "", errno);
    }
    // write(2) returns 0 for a non-empty buffer only on devices that cannot
    // take more; going on would loop for ever.
    if (n == 0) return SystemError("write", "", EIO);
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Below a page, a smaller buffer saves nothing; and it keeps reads of
// pseudo-files that report a size of 0 (as /proc does) from going a byte at a time.
constexpr std::size_t kMinFileInputSize = 4096;

// The input buffer for inFd: the default, or the size of a smaller regular file.
std::size_t inputSizeFor(int inFd) {
  struct stat st;
  if (::fstat(inFd, &st) != 0 || !S_ISREG(st.st_mode)) return GzipReader::kDefaultInputSize;
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(size, kMinFileInputSize,
                                                            GzipReader::kDefaultInputSize));
}

// Writes to a file descriptor.
class FdOutput : public GzipOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  MaybeError Write(const std::uint8_t* data, std::size_t len) override { return writeAll(fd_, data, len); }

 private:
  int fd_;
};

}  // namespace

GzipReader::GzipReader(int inFd) : GzipReader(inFd, inputSizeFor(inFd), kDefaultOutputSize) {}

GzipReader::GzipReader(int inFd, std::size_t inputSize, std::size_t outputSize)
    : inFd_(inFd),
      // Default-initialised (not zeroed) arrays: pages are touched only when used.
      in_(new std::uint8_t[std::max<std::size_t>(inputSize, 1)]),
      inSize_(std::max<std::size_t>(inputSize, 1)),
      out_(new std::uint8_t[std::max<std::size_t>(outputSize, 1)]),
      outSize_(std::max<std::size_t>(outputSize, 1)) {}

GzipReader::~GzipReader() = default;

void GzipReader::Reset(int inFd) {
  inFd_ = inFd;
  stage_ = Stage::kNew;
  decoder_.Reset();
  inPos_ = inEnd_ = 0;
  eof_ = false;
  outLen_ = 0;
}

MaybeError GzipReader::fill() {
  inPos_ = inEnd_ = 0;  // the decoder took everything before
  for (;;) {
    const ssize_t n = ::read(inFd_, in_.get(), inSize_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", "", errno);
    }
    eof_ = n == 0;
    inEnd_ = static_cast<std::size_t>(n);
    return std::nullopt;
  }
}

MaybeError GzipReader::flush(GzipOutput& out) {
  const std::size_t len = outLen_;
  outLen_ = 0;
  return len == 0 ? std::nullopt : out.Write(out_.get(), len);
}

MaybeError GzipReader::ReadHeader() {
  if (stage_ != Stage::kNew) return Error("gzip: header already read");
  stage_ = Stage::kFailed;
  for (;;) {
    std::span<const std::uint8_t> in(in_.get() + inPos_, inEnd_ - inPos_);
    MaybeError err = decoder_.DecodeHeader(in);
    inPos_ = inEnd_ - in.size();
    if (err) return err;
    if (decoder_.HeaderRead()) break;
    if (auto readErr = fill()) return readErr;
    if (eof_) {
      err = decoder_.Finish();  // "EOF", or "unexpected EOF" inside the header
      return err ? err : Error("unexpected EOF");
    }
  }
  stage_ = Stage::kInMember;
  return std::nullopt;
}

MaybeError GzipReader::copyMembers(GzipOutput& output) {
  for (;;) {
    std::span<const std::uint8_t> in(in_.get() + inPos_, inEnd_ - inPos_);
    std::span<std::uint8_t> out(out_.get() + outLen_, outSize_ - outLen_);
    const MaybeError err = decoder_.Decode(in, out);
    inPos_ = inEnd_ - in.size();
    outLen_ = outSize_ - out.size();
    if (err) return err;
    if (outLen_ == outSize_) {
      if (auto writeErr = flush(output)) return writeErr;
      continue;  // the decoder may hold more
    }
    // All input taken, room left: the decoder wants more input.
    if (eof_) return decoder_.Finish();
    if (auto readErr = fill()) return readErr;
  }
}

MaybeError GzipReader::CopyTo(int outFd) {
  FdOutput out(outFd);
  return CopyTo(out);
}

MaybeError GzipReader::CopyTo(GzipOutput& out) {
  if (stage_ != Stage::kInMember) return Error("gzip: no member header read");
  MaybeError err = copyMembers(out);
  if (err) {
    stage_ = Stage::kFailed;
    // Hand over what was decoded before the fault, as a stream decoder
    // would have; the fault itself is what the caller hears about.
    (void)flush(out);
    return err;
  }
  stage_ = Stage::kDone;
  return flush(out);
}

}  // namespace cdnlog::platform
