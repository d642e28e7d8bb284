// How the decoder works.
//
// A gzip file is a sequence of members: a header, raw deflate data, and an
// 8-byte trailer holding the CRC-32 and the length (mod 2^32) of the member's
// decoded bytes. The decoder parses headers itself, field by field, so that
// each kind of header fault gets its own message and a header may straddle
// any number of input pieces. ISA-L inflates the deflate data and checks the
// trailer (crc_flag ISAL_GZIP_NO_HDR_VER). That mode matters: in plain
// deflate mode ISA-L stops at the end of the last block with up to 8 bytes
// read ahead into its bit buffer, possibly bytes of earlier pieces that the
// caller no longer holds, so the trailer could not be found again. With the
// trailer its own business, it stops exactly after the trailer, next_in
// pointing at the first byte of whatever follows; the state is reset and the
// bytes that remain start the next member. Between pieces ISA-L keeps what
// it took in its own state, so every piece is taken whole: a caller never
// has to hold input back.
//
// Callers remove a compressed file only on success, so there is one way to
// succeed: a member whose trailer ISA-L verified, and then no input at all.
// Everything else (input that ends inside a member or a header, bytes that do
// not start a member, an inflate result that is not plain progress) is an
// error. Every pass of every loop takes input, writes output, or returns.
#include "platform/gzip_decoder.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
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
constexpr std::size_t kFixedSize = 10;

Error invalidHeader() { return Error("gzip: invalid header"); }
Error unexpectedEof() { return Error("unexpected EOF"); }
Error corruptAt(std::uint64_t offset) {
  return Error("flate: corrupt input before offset " + std::to_string(offset));
}

// Whether the first `n` bytes of a header's fixed part can start a member.
bool fixedPartValid(const std::uint8_t* b, std::size_t n) {
  return (n < 1 || b[0] == kMagic1) && (n < 2 || b[1] == kMagic2) &&
         (n < 3 || b[2] == kMethodDeflate) && (n < 4 || (b[3] & kFlagReserved) == 0);
}

}  // namespace

GzipDecoder::GzipDecoder(HeaderCheck check) : check_(check), state_(new inflate_state) {
  isal_inflate_init(state_.get());
}

GzipDecoder::~GzipDecoder() = default;

void GzipDecoder::Reset() {
  stage_ = Stage::kFixed;
  fieldLen_ = 0;
  flags_ = 0;
  extraLeft_ = 0;
  headerCrc_ = 0;
  taken_ = 0;
  members_ = 0;
  failed_.reset();
  isal_inflate_init(state_.get());
}

Error GzipDecoder::fail(Error err) {
  failed_ = err;
  return err;
}

bool GzipDecoder::HeaderRead() const { return members_ > 0 || stage_ == Stage::kDeflate; }

// Moves bytes of a fixed-size field into field_ until it holds `want`;
// returns whether it does.
bool GzipDecoder::collect(std::span<const std::uint8_t>& in, std::size_t want) {
  const std::size_t n = std::min(want - fieldLen_, in.size());
  std::memcpy(field_ + fieldLen_, in.data(), n);
  fieldLen_ += n;
  in = in.subspan(n);
  taken_ += n;
  return fieldLen_ == want;
}

// Goes to the first header field after `after` that the flags call for, or
// to the deflate data when none is left.
void GzipDecoder::skipFields(Stage after) {
  fieldLen_ = 0;
  switch (after) {
    case Stage::kFixed:
      if (flags_ & kFlagExtra) {
        stage_ = Stage::kXlen;
        return;
      }
      [[fallthrough]];
    case Stage::kXlen:
    case Stage::kExtra:
      if (flags_ & kFlagName) {
        stage_ = Stage::kName;
        return;
      }
      [[fallthrough]];
    case Stage::kName:
      if (flags_ & kFlagComment) {
        stage_ = Stage::kComment;
        return;
      }
      [[fallthrough]];
    case Stage::kComment:
      if (flags_ & kFlagHcrc) {
        stage_ = Stage::kHcrc;
        return;
      }
      [[fallthrough]];
    case Stage::kHcrc:
    case Stage::kDeflate:
      break;
  }
  isal_inflate_reset(state_.get());
  state_->crc_flag = ISAL_GZIP_NO_HDR_VER;  // deflate data and trailer; the header was ours
  stage_ = Stage::kDeflate;
}

// Reads header bytes until the header is whole (stage_ is then kDeflate) or
// `in` is empty.
MaybeError GzipDecoder::header(std::span<const std::uint8_t>& in) {
  while (stage_ != Stage::kDeflate && !in.empty()) {
    switch (stage_) {
      case Stage::kFixed: {
        const bool whole = collect(in, kFixedSize);
        if ((whole || check_ == HeaderCheck::kEachByte) && !fixedPartValid(field_, fieldLen_)) {
          return invalidHeader();
        }
        if (!whole) break;
        flags_ = field_[3];
        headerCrc_ = (flags_ & kFlagHcrc) ? crc32_gzip_refl(0, field_, kFixedSize) : 0;
        skipFields(Stage::kFixed);
        break;
      }
      case Stage::kXlen:
        if (!collect(in, 2)) break;
        extraLeft_ = field_[0] | static_cast<std::size_t>(field_[1]) << 8;
        if (flags_ & kFlagHcrc) headerCrc_ = crc32_gzip_refl(headerCrc_, field_, 2);
        fieldLen_ = 0;
        stage_ = Stage::kExtra;
        if (extraLeft_ == 0) skipFields(Stage::kExtra);
        break;
      case Stage::kExtra: {
        const std::size_t n = std::min(extraLeft_, in.size());
        if (flags_ & kFlagHcrc) headerCrc_ = crc32_gzip_refl(headerCrc_, in.data(), n);
        in = in.subspan(n);
        taken_ += n;
        extraLeft_ -= n;
        if (extraLeft_ == 0) skipFields(Stage::kExtra);
        break;
      }
      case Stage::kName:
      case Stage::kComment: {
        // A zero-terminated text of any length.
        const auto* zero = static_cast<const std::uint8_t*>(std::memchr(in.data(), 0, in.size()));
        const std::size_t n = zero ? static_cast<std::size_t>(zero - in.data()) + 1 : in.size();
        if (flags_ & kFlagHcrc) headerCrc_ = crc32_gzip_refl(headerCrc_, in.data(), n);
        in = in.subspan(n);
        taken_ += n;
        if (zero) skipFields(stage_);
        break;
      }
      case Stage::kHcrc: {
        if (!collect(in, 2)) break;
        const unsigned got = field_[0] | static_cast<unsigned>(field_[1]) << 8;
        if (got != (headerCrc_ & 0xffff)) return invalidHeader();
        skipFields(Stage::kHcrc);
        break;
      }
      case Stage::kDeflate:
        break;
    }
  }
  return std::nullopt;
}

// One call of ISA-L's inflate on as much of `in` and `out` as it takes.
// `memberEnded` tells that it verified the member's trailer.
MaybeError GzipDecoder::inflate(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                                bool& memberEnded) {
  inflate_state* st = state_.get();
  // ISA-L counts in 32 bits; larger spans go in slices.
  const std::size_t inLen = std::min<std::size_t>(in.size(), UINT32_MAX);
  const std::size_t outLen = std::min<std::size_t>(out.size(), UINT32_MAX);
  st->next_in = const_cast<std::uint8_t*>(in.data());
  st->avail_in = static_cast<std::uint32_t>(inLen);
  st->next_out = out.data();
  st->avail_out = static_cast<std::uint32_t>(outLen);
  const int ret = isal_inflate(st);

  // Trust nothing ISA-L says about positions beyond what was given to it.
  if (st->next_in < in.data() || st->next_in > in.data() + inLen || st->next_out < out.data() ||
      st->next_out > out.data() + outLen) {
    return corruptAt(taken_);
  }
  const auto consumed = static_cast<std::size_t>(st->next_in - in.data());
  in = in.subspan(consumed);
  out = out.subspan(static_cast<std::size_t>(st->next_out - out.data()));
  taken_ += consumed;

  if (ret == ISAL_INCORRECT_CHECKSUM) return Error("gzip: invalid checksum");
  if (ret != ISAL_DECOMP_OK) return corruptAt(taken_);
  memberEnded = st->block_state == ISAL_BLOCK_FINISH;
  return std::nullopt;
}

MaybeError GzipDecoder::Decode(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out) {
  if (failed_) return failed_;
  for (;;) {
    if (stage_ != Stage::kDeflate) {
      if (auto err = header(in)) return fail(*err);
      if (stage_ != Stage::kDeflate) return std::nullopt;  // all input taken
    }
    if (out.empty()) return std::nullopt;
    // Called even with no input: ISA-L may hold plain bytes or a trailer
    // that an earlier call had no room for.
    const std::size_t inBefore = in.size(), outBefore = out.size();
    bool memberEnded = false;
    if (auto err = inflate(in, out, memberEnded)) return fail(*err);
    if (memberEnded) {
      ++members_;
      stage_ = Stage::kFixed;
      fieldLen_ = 0;
      continue;  // what remains of `in` starts the next member
    }
    if (in.empty() || out.empty()) return std::nullopt;
    // ISA-L takes all input it is given unless the output fills or the
    // member ends; never loop on a call that did nothing.
    if (in.size() == inBefore && out.size() == outBefore) return fail(corruptAt(taken_));
  }
}

MaybeError GzipDecoder::DecodeHeader(std::span<const std::uint8_t>& in) {
  if (failed_) return failed_;
  if (stage_ == Stage::kDeflate) return std::nullopt;
  if (auto err = header(in)) return fail(*err);
  return std::nullopt;
}

MaybeError GzipDecoder::Finish() {
  if (failed_) return failed_;
  if (stage_ == Stage::kFixed && fieldLen_ == 0) {
    if (members_ > 0) return std::nullopt;
    return fail(Error("EOF"));
  }
  return fail(unexpectedEof());
}

}  // namespace cdnlog::platform
