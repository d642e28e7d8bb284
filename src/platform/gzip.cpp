// How the reader works.
//
// A gzip file is a sequence of members: a header, raw deflate data, and an
// 8-byte trailer holding the CRC-32 and the length (mod 2^32) of the member's
// decoded bytes. The reader parses headers itself, byte by byte, so that each
// kind of header fault gets its own message and a header may straddle any
// number of reads. ISA-L inflates the deflate data and checks the trailer
// (crc_flag ISAL_GZIP_NO_HDR_VER). That mode matters: in plain deflate mode
// ISA-L stops at the end of the last block with up to 8 bytes read ahead into
// its bit buffer, possibly bytes of earlier reads that are no longer in our
// buffer, so the trailer could not be found again. With the trailer its own
// business, it stops exactly after the trailer, next_in pointing at the first
// byte of whatever follows; the state is reset and the bytes that remain in
// the input buffer start the next member.
//
// Input and output go through two buffers allocated once per reader. Output
// from several small members collects in the output buffer and is written
// when the buffer is full or the input ends, so a file of many small members
// does not cost a write per member.
//
// The caller deletes the compressed file only when CopyTo succeeds, so the
// loop below has one way to succeed: a member whose trailer ISA-L verified,
// and then no input at all. Everything else (a short read inside a member,
// bytes that do not start a member, an inflate result that is not plain
// progress) ends in an error. Every pass of every loop consumes input,
// produces output or reads more input, or stops.
#include "platform/gzip.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace cdnlog::platform {
namespace {

constexpr std::uint8_t kMagic1 = 0x1f;
constexpr std::uint8_t kMagic2 = 0x8b;
constexpr std::uint8_t kMethodDeflate = 8;
constexpr std::uint8_t kFlagHcrc = 1 << 1;
constexpr std::uint8_t kFlagExtra = 1 << 2;
constexpr std::uint8_t kFlagName = 1 << 3;
constexpr std::uint8_t kFlagComment = 1 << 4;
constexpr std::uint8_t kFlagReserved = 0xe0;

Error invalidHeader() { return Error("gzip: invalid header"); }
Error unexpectedEof() { return Error("unexpected EOF"); }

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

}  // namespace

GzipReader::GzipReader(int inFd) : GzipReader(inFd, kDefaultInputSize, kDefaultOutputSize) {}

GzipReader::GzipReader(int inFd, std::size_t inputSize, std::size_t outputSize)
    : inFd_(inFd),
      // Default-initialised (not zeroed) arrays: pages are touched only when
      // used. ISA-L counts both buffers in 32 bits.
      in_(new std::uint8_t[std::clamp<std::size_t>(inputSize, 1, UINT32_MAX)]),
      inSize_(std::clamp<std::size_t>(inputSize, 1, UINT32_MAX)),
      out_(new std::uint8_t[std::clamp<std::size_t>(outputSize, 1, UINT32_MAX)]),
      outSize_(std::clamp<std::size_t>(outputSize, 1, UINT32_MAX)),
      state_(new inflate_state) {
  isal_inflate_init(state_.get());
}

GzipReader::~GzipReader() = default;

MaybeError GzipReader::fill() {
  // Keep unread bytes: move them to the front and read behind them.
  if (inPos_ > 0) {
    const std::size_t left = inEnd_ - inPos_;
    if (left > 0) std::memmove(in_.get(), in_.get() + inPos_, left);
    inOffset_ += inPos_;
    inPos_ = 0;
    inEnd_ = left;
  }
  if (inEnd_ == inSize_) return std::nullopt;  // full: nothing to read into
  for (;;) {
    const ssize_t n = ::read(inFd_, in_.get() + inEnd_, inSize_ - inEnd_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", "", errno);
    }
    eof_ = n == 0;
    inEnd_ += static_cast<std::size_t>(n);
    return std::nullopt;
  }
}

// Takes the next input byte into `byte`, adding it to the header CRC; at the
// end of the input sets `ended` instead.
MaybeError GzipReader::takeByte(std::uint8_t& byte, bool& ended) {
  ended = false;
  if (inPos_ == inEnd_) {
    if (auto err = fill()) return err;
    if (inPos_ == inEnd_) {
      ended = true;
      return std::nullopt;
    }
  }
  byte = in_[inPos_++];
  headerCrc_ = crc32_gzip_refl(headerCrc_, &byte, 1);
  return std::nullopt;
}

// Reads one member header. Each byte is checked as soon as it arrives, so
// bytes that cannot start a member are "invalid header" however few they are,
// while a correct but cut-off header is "unexpected EOF". When `first` is
// false, an input that ends before the header's first byte is the normal end.
MaybeError GzipReader::readHeader(bool first, HeaderResult& result) {
  headerCrc_ = 0;
  std::uint8_t b = 0;
  bool ended = false;
  // One header byte; an end of input here is a cut-off header.
  auto next = [&]() -> MaybeError {
    if (auto err = takeByte(b, ended)) return err;
    if (ended) return unexpectedEof();
    return std::nullopt;
  };

  if (auto err = takeByte(b, ended)) return err;
  if (ended) {
    if (first) return Error("EOF");
    result = HeaderResult::kEnd;
    return std::nullopt;
  }
  if (b != kMagic1) return invalidHeader();
  if (auto err = next()) return err;
  if (b != kMagic2) return invalidHeader();
  if (auto err = next()) return err;
  if (b != kMethodDeflate) return invalidHeader();
  if (auto err = next()) return err;
  const std::uint8_t flags = b;
  if (flags & kFlagReserved) return invalidHeader();
  for (int i = 0; i < 6; ++i) {  // MTIME, XFL, OS: nothing to check
    if (auto err = next()) return err;
  }

  if (flags & kFlagExtra) {
    if (auto err = next()) return err;
    std::size_t xlen = b;
    if (auto err = next()) return err;
    xlen |= static_cast<std::size_t>(b) << 8;
    while (xlen > 0) {
      if (inPos_ == inEnd_) {
        if (auto err = fill()) return err;
        if (inPos_ == inEnd_) return unexpectedEof();
      }
      const std::size_t n = std::min(xlen, inEnd_ - inPos_);
      headerCrc_ = crc32_gzip_refl(headerCrc_, in_.get() + inPos_, n);
      inPos_ += n;
      xlen -= n;
    }
  }
  for (const std::uint8_t field : {kFlagName, kFlagComment}) {
    if (!(flags & field)) continue;
    // A zero-terminated text of any length.
    for (;;) {
      if (inPos_ == inEnd_) {
        if (auto err = fill()) return err;
        if (inPos_ == inEnd_) return unexpectedEof();
      }
      const std::uint8_t* start = in_.get() + inPos_;
      const auto* zero = static_cast<const std::uint8_t*>(std::memchr(start, 0, inEnd_ - inPos_));
      const std::size_t n = zero ? static_cast<std::size_t>(zero - start) + 1 : inEnd_ - inPos_;
      headerCrc_ = crc32_gzip_refl(headerCrc_, start, n);
      inPos_ += n;
      if (zero) break;
    }
  }
  if (flags & kFlagHcrc) {
    const std::uint16_t want = static_cast<std::uint16_t>(headerCrc_ & 0xffff);
    if (auto err = next()) return err;
    std::uint16_t got = b;
    if (auto err = next()) return err;
    got = static_cast<std::uint16_t>(got | (b << 8));
    if (got != want) return invalidHeader();
  }

  isal_inflate_reset(state_.get());
  state_->crc_flag = ISAL_GZIP_NO_HDR_VER;  // deflate data and trailer; the header was ours
  result = HeaderResult::kMember;
  return std::nullopt;
}

Error GzipReader::corruptAt(std::uint64_t offset) const {
  return Error("flate: corrupt input before offset " + std::to_string(offset));
}

// Inflates the deflate data of one member into out_, writing out_ to outFd
// whenever it fills, and checks the member's trailer.
MaybeError GzipReader::inflateMember(int outFd) {
  inflate_state* st = state_.get();
  for (;;) {
    st->next_in = in_.get() + inPos_;
    st->avail_in = static_cast<std::uint32_t>(inEnd_ - inPos_);
    st->next_out = out_.get() + outLen_;
    st->avail_out = static_cast<std::uint32_t>(outSize_ - outLen_);
    const int ret = isal_inflate(st);

    // Trust nothing ISA-L says about positions beyond what was given to it.
    const std::uint8_t* inBase = in_.get() + inPos_;
    const std::uint8_t* outBase = out_.get() + outLen_;
    if (st->next_in < inBase || st->next_in > in_.get() + inEnd_ || st->next_out < outBase ||
        st->next_out > out_.get() + outSize_) {
      return corruptAt(inOffset_ + inPos_);
    }
    const auto consumed = static_cast<std::size_t>(st->next_in - inBase);
    const auto made = static_cast<std::size_t>(st->next_out - outBase);
    inPos_ += consumed;
    outLen_ += made;

    if (ret == ISAL_INCORRECT_CHECKSUM) return Error("gzip: invalid checksum");
    if (ret != ISAL_DECOMP_OK) return corruptAt(inOffset_ + inPos_);
    if (st->block_state == ISAL_BLOCK_FINISH) return std::nullopt;
    if (outLen_ == outSize_) {
      if (auto err = flush(outFd)) return err;
      continue;
    }
    if (consumed > 0 || made > 0) continue;
    // No progress with room to write: ISA-L wants more input.
    if (inEnd_ - inPos_ == inSize_) return corruptAt(inOffset_ + inPos_);  // cannot happen; never loop
    if (auto err = fill()) return err;
    if (eof_) return unexpectedEof();
  }
}

MaybeError GzipReader::flush(int outFd) {
  const std::size_t len = outLen_;
  outLen_ = 0;
  return writeAll(outFd, out_.get(), len);
}

MaybeError GzipReader::ReadHeader() {
  if (stage_ != Stage::kNew) return Error("gzip: header already read");
  HeaderResult result = HeaderResult::kEnd;
  if (auto err = readHeader(true, result)) {
    stage_ = Stage::kFailed;
    return err;
  }
  stage_ = Stage::kInMember;
  return std::nullopt;
}

MaybeError GzipReader::copyMembers(int outFd) {
  for (;;) {
    if (auto err = inflateMember(outFd)) return err;
    HeaderResult next = HeaderResult::kEnd;
    if (auto err = readHeader(false, next)) return err;
    if (next == HeaderResult::kEnd) return std::nullopt;
  }
}

MaybeError GzipReader::CopyTo(int outFd) {
  if (stage_ != Stage::kInMember) return Error("gzip: no member header read");
  MaybeError err = copyMembers(outFd);
  if (err) {
    stage_ = Stage::kFailed;
    // Hand over what was decoded before the fault, as a stream decoder
    // would have; the fault itself is what the caller hears about.
    (void)flush(outFd);
    return err;
  }
  stage_ = Stage::kDone;
  return flush(outFd);
}

}  // namespace cdnlog::platform
