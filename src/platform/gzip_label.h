// What a "Content-Encoding: gzip" label on a body means, and the bytes it
// stands for.
//
// A reply that a server compressed on the way (the API call's, which asks
// for it) is decoded. A log file is another matter: the files are gzip
// files, and an object store serves a .gz uploaded with the metadata
// "Content-Encoding: gzip" with that label and the file's own bytes.
// Decoding them gives the plain log, which is not the file: saved under the
// .gz name, it could never be decompressed, on any run. So for a file the
// label is read by what its decoding holds:
//
//   - the decoding begins as gzip data does (1f 8b 08): a .gz compressed
//     again on the way; the decoding is the file;
//   - anything else (plain text, nothing, or bytes that do not decode at
//     all): the label marks the file as stored; its bytes, as they came, are
//     the file, and the decompression step judges them as it judges any.
//
// The first decoded bytes decide, so the body is held back only until they
// come (a gzip header and the start of the first block, a few hundred bytes
// as a rule; never more than kUndecidedLimit, past which the bytes are taken
// as stored). The consumer then gets the file's bytes in order, whole: the
// sizes that prove a body whole or too long (the listing's LogSize) are the
// file's in either case.
//
// One body per object, one thread at a time. Errors: those of the gzip
// decoder (gzip_body.h), for a decoding that is the file and fails.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "error.h"
#include "platform/gzip_body.h"

namespace cdnlog::platform {

class GzipLabelledBody {
 public:
  using Consumer = GzipBodyDecoder::Consumer;

  // Raw bytes held back while the first decoded bytes have not come.
  static constexpr size_t kUndecidedLimit = 1 << 20;

  // `mayBeStored`: the body is a file that may be stored with the label (the
  // rule above); otherwise it is always decoded. Returning false from `out`
  // stops the body (Write and Finish then return no error).
  GzipLabelledBody(Consumer out, bool mayBeStored);
  ~GzipLabelledBody();
  GzipLabelledBody(const GzipLabelledBody&) = delete;
  GzipLabelledBody& operator=(const GzipLabelledBody&) = delete;

  // The next piece of the body as it came.
  MaybeError Write(const char* data, size_t size);
  // The body has ended; what is still held back goes out.
  MaybeError Finish();

  enum class Verdict { kUndecided, kStored, kDecoded };
  Verdict verdict() const { return verdict_; }

 private:
  bool onPlain(const char* data, size_t size);
  // Takes the body as stored: the bytes held back go out, the decoder goes.
  bool takeStored();
  // Decides once the first decoded bytes are in; false stops the decoder.
  bool decide();

  Consumer out_;
  Verdict verdict_;
  std::unique_ptr<GzipBodyDecoder> decoder_;
  std::string held_;    // the body as it came, while undecided
  std::string peeked_;  // its first decoded bytes, while undecided
  bool stopped_ = false;  // the consumer stopped the body
};

}  // namespace cdnlog::platform
