// Streaming gzip (RFC 1952) decompression from one file descriptor into another:
// every member of the input in turn, each member's CRC-32 and length checked.
// Thread-safety: one reader belongs to one thread; separate readers share nothing.
// Failure: methods return an Error and never report success for input that is
// not a complete, verified sequence of members; nothing throws past allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "error.h"
#include "platform/gzip_decoder.h"

namespace cdnlog::platform {

// Where a GzipReader's plain bytes go.
class GzipOutput {
 public:
  virtual ~GzipOutput() = default;
  // Takes all `len` bytes or fails ("write: <reason>").
  virtual MaybeError Write(const std::uint8_t* data, std::size_t len) = 0;
};

// Reads gzip (RFC 1952) data from a file descriptor: one member after another, each member's
// CRC-32 and length (ISIZE) checked against its trailer. A pull loop around GzipDecoder:
// read(2) into the input buffer, decode into the output buffer, write(2) it out when full.
//
// Error messages: "EOF" (empty input), "unexpected EOF" (input ends inside a
// member or inside a later member's header), "gzip: invalid header" (bad magic,
// method or flags, header CRC16 mismatch, or trailing bytes that do not start a
// member), "gzip: invalid checksum" (CRC-32 or ISIZE mismatch), "flate: corrupt
// input before offset N" (bad deflate data; N counts from the start of the
// input), "read: <reason>" and "write: <reason>".
class GzipReader {
 public:
  static constexpr std::size_t kDefaultInputSize = 256 * 1024;
  static constexpr std::size_t kDefaultOutputSize = 256 * 1024;

  // Does not own inFd; reads it sequentially with read(2). When inFd is a
  // regular file (fstat), the input buffer is no larger than the file, or
  // than a page for a smaller one: a day of many small files does not hold
  // kDefaultInputSize per task.
  explicit GzipReader(int inFd);
  // The same with chosen buffer sizes (at least 1 byte each); small ones let
  // tests put member boundaries anywhere relative to a buffer's end.
  GzipReader(int inFd, std::size_t inputSize, std::size_t outputSize);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Starts afresh on `inFd`, keeping the buffers: a day of many files
  // reuses a few readers instead of touching fresh memory for each file.
  void Reset(int inFd);

  // Reads and checks the first member's header.
  MaybeError ReadHeader();
  // After a successful ReadHeader: decompresses every member into outFd (every write complete).
  // On failure, the output decoded before the fault has been written (as far
  // as writing works), unverified bytes of the member at fault included; the
  // input is left somewhere past the fault.
  MaybeError CopyTo(int outFd);
  // The same into `out`.
  MaybeError CopyTo(GzipOutput& out);

  // The size of the input buffer, for tests of its sizing.
  std::size_t InputBufferSize() const { return inSize_; }

 private:
  enum class Stage { kNew, kInMember, kDone, kFailed };

  MaybeError fill();  // reads more input; sets eof_ when there is none
  MaybeError flush(GzipOutput& out);
  MaybeError copyMembers(GzipOutput& out);

  int inFd_;
  Stage stage_ = Stage::kNew;
  GzipDecoder decoder_;

  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t inSize_;
  std::size_t inPos_ = 0;        // next byte of in_ not yet given to the decoder
  std::size_t inEnd_ = 0;        // end of the valid bytes in in_
  bool eof_ = false;

  std::unique_ptr<std::uint8_t[]> out_;
  std::size_t outSize_;
  std::size_t outLen_ = 0;       // decoded bytes waiting in out_
};

}  // namespace cdnlog::platform
