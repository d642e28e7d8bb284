// Decodes a "Content-Encoding: gzip" body piece by piece as it arrives: every
// member read, each CRC-32 and length checked, a body that ends inside a member
// an error. A thin adapter over GzipDecoder, the same decoder the file reader
// uses. One decoder per body, one thread at a time. Errors use the tool's gzip
// wording ("gzip: invalid header", "gzip: invalid checksum", "unexpected EOF",
// "flate: corrupt input before offset N").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "error.h"
#include "platform/gzip_decoder.h"

namespace cdnlog::platform {

class GzipBodyDecoder {
 public:
  // Receives the plain bytes; returning false stops decoding (Write then
  // returns no error: the consumer knows why it stopped).
  using Consumer = std::function<bool(const char* data, size_t size)>;

  explicit GzipBodyDecoder(Consumer out);
  ~GzipBodyDecoder();
  GzipBodyDecoder(const GzipBodyDecoder&) = delete;
  GzipBodyDecoder& operator=(const GzipBodyDecoder&) = delete;

  // Decodes the next piece of the body. The plain bytes decoded before a
  // fault reach the consumer before the error is returned.
  MaybeError Write(const char* data, size_t size);
  // The body has ended. An empty body is an empty plain body; one that ends
  // inside a member is "unexpected EOF".
  MaybeError Finish();

 private:
  // A body's member header is judged once its fixed part is in: a body cut
  // after a few bytes is "unexpected EOF", whatever they were.
  GzipDecoder decoder_{GzipDecoder::HeaderCheck::kFixedPart};
  std::unique_ptr<uint8_t[]> out_;  // plain bytes handed on per consumer call at most
  Consumer consumer_;
};

}  // namespace cdnlog::platform
