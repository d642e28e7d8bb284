#include "platform/gzip_body.h"

#include <span>
#include <utility>

namespace cdnlog::platform {

namespace {

// Plain bytes handed on per consumer call at most. Allocated once per body.
constexpr size_t kOutSize = 256 * 1024;

}  // namespace

GzipBodyDecoder::GzipBodyDecoder(Consumer out)
    : out_(new uint8_t[kOutSize]), consumer_(std::move(out)) {}

GzipBodyDecoder::~GzipBodyDecoder() = default;

MaybeError GzipBodyDecoder::Write(const char* data, size_t size) {
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(data), size);
  for (;;) {
    std::span<uint8_t> out(out_.get(), kOutSize);
    const MaybeError err = decoder_.Decode(in, out);
    const size_t produced = kOutSize - out.size();
    if (produced > 0 && !consumer_(reinterpret_cast<const char*>(out_.get()), produced)) {
      return std::nullopt;  // the consumer's own failure is the one to report
    }
    if (err) return err;
    // With room left in the output, the decoder has taken the whole piece.
    if (!out.empty()) return std::nullopt;
  }
}

MaybeError GzipBodyDecoder::Finish() {
  if (decoder_.Taken() == 0) return std::nullopt;  // an empty body
  return decoder_.Finish();
}

}  // namespace cdnlog::platform
