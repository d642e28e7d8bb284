// Decodes a "Content-Encoding: gzip" body piece by piece as it arrives: every
// member read, each CRC-32 and length checked, a body that ends inside a member
// an error. One decoder per body, one thread at a time. Errors use the tool's
// gzip wording ("gzip: invalid header", "gzip: invalid checksum",
// "unexpected EOF", "flate: corrupt input before offset N").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "error.h"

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

  // Decodes the next piece of the body.
  MaybeError Write(const char* data, size_t size);
  // The body has ended. An empty body is an empty plain body; one that ends
  // inside a member is "unexpected EOF".
  MaybeError Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  Consumer out_;
  bool inMember_ = false;  // a member has begun and its trailer is not yet read
  uint64_t consumed_ = 0;  // body bytes taken so far, for messages
};

}  // namespace cdnlog::platform
