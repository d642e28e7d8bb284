// Incremental gzip (RFC 1952) decoding, pushed: the caller hands over input as
// it has it, and room for output, and the decoder takes input and fills the
// room until either runs out. Every member is read in turn, each member's
// CRC-32 and length checked against its trailer. GzipReader (files) and
// GzipBodyDecoder (HTTP bodies) are thin loops around it.
// Thread-safety: one decoder belongs to one thread at a time.
// Failure: Decode, DecodeHeader and Finish return an Error in the tool's gzip
// wording; the first error sticks, and every later call returns it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "error.h"

struct inflate_state;

namespace cdnlog::platform {

// Error messages: "EOF" (Finish with no input at all), "unexpected EOF"
// (input ends inside a member, or inside a later member's header), "gzip:
// invalid header" (bad magic, method or flags, header CRC16 mismatch, or bytes
// after a member that do not start one), "gzip: invalid checksum" (CRC-32 or
// ISIZE mismatch), "flate: corrupt input before offset N" (bad deflate data;
// N counts the input taken, from its very first byte, up to the fault).
class GzipDecoder {
 public:
  // When a header's first ten bytes (magic, method, flags, time, flags, OS)
  // are judged.
  enum class HeaderCheck {
    kEachByte,   // each as it arrives: a byte that cannot start a member is
                 // "gzip: invalid header" however little follows it
    kFixedPart,  // all ten together once they are in: input that ends sooner
                 // is "unexpected EOF", whatever the bytes were
  };

  explicit GzipDecoder(HeaderCheck check = HeaderCheck::kEachByte);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Starts afresh, for another stream, keeping the memory it has.
  void Reset();

  // Takes input from the front of `in` and writes plain bytes to the front
  // of `out`, shrinking both past what was taken and written. Returns once
  // all of `in` is taken or `out` is full (then call again with room: the
  // decoder may hold more, even with no input left), or at a fault; the
  // plain bytes written before a fault stay written, unverified ones of the
  // member at fault included.
  MaybeError Decode(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out);
  // Like Decode, but takes no byte past the end of the next member header
  // and writes nothing: for reading the first header on its own.
  MaybeError DecodeHeader(std::span<const std::uint8_t>& in);
  // A member header has been read whole (the first member's, at least).
  bool HeaderRead() const;
  // The input has ended. No error when it ended right after a member's
  // trailer (and after Decode returned with room left in `out`).
  MaybeError Finish();
  // Input bytes taken so far.
  std::uint64_t Taken() const { return taken_; }

 private:
  enum class Stage { kFixed, kXlen, kExtra, kName, kComment, kHcrc, kDeflate };

  MaybeError header(std::span<const std::uint8_t>& in);
  MaybeError inflate(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool& memberEnded);
  bool collect(std::span<const std::uint8_t>& in, std::size_t want);
  void skipFields(Stage after);
  Error fail(Error err);

  HeaderCheck check_;
  Stage stage_ = Stage::kFixed;
  std::unique_ptr<inflate_state> state_;
  std::uint8_t field_[10] = {};   // the fixed part, XLEN or the header CRC, as it arrives
  std::size_t fieldLen_ = 0;
  std::uint8_t flags_ = 0;        // FLG of the header being read
  std::size_t extraLeft_ = 0;     // bytes of the extra field still to skip
  std::uint32_t headerCrc_ = 0;   // CRC-32 of the header so far, when FHCRC is set
  std::uint64_t taken_ = 0;
  std::uint64_t members_ = 0;     // members read to the end of their trailer
  std::optional<Error> failed_;
};

}  // namespace cdnlog::platform
