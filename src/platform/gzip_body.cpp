#include "platform/gzip_body.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace cdnlog::platform {

namespace {

// Plain bytes handed on per consumer call at most. Allocated once per body.
constexpr uint32_t kOutSize = 256 * 1024;

}  // namespace

struct GzipBodyDecoder::State {
  inflate_state inflate;
  std::unique_ptr<uint8_t[]> out{new uint8_t[kOutSize]};
};

GzipBodyDecoder::GzipBodyDecoder(Consumer out)
    : state_(std::make_unique<State>()), out_(std::move(out)) {
  isal_inflate_init(&state_->inflate);
}

GzipBodyDecoder::~GzipBodyDecoder() = default;

MaybeError GzipBodyDecoder::Write(const char* data, size_t size) {
  inflate_state& st = state_->inflate;
  // isal_inflate takes at most 4 GiB per call; pieces of a body are far smaller,
  // but feed them in slices all the same.
  while (size > 0) {
    const auto slice = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
    st.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
    st.avail_in = slice;
    data += slice;
    size -= slice;
    for (;;) {
      if (!inMember_) {
        if (st.avail_in == 0) break;
        // ISA-L stops at the end of a member; what follows starts the next one.
        uint8_t* const nextIn = st.next_in;
        const uint32_t availIn = st.avail_in;
        isal_inflate_reset(&st);
        st.crc_flag = ISAL_GZIP;
        st.next_in = nextIn;
        st.avail_in = availIn;
        inMember_ = true;
      }
      st.next_out = state_->out.get();
      st.avail_out = kOutSize;
      const uint32_t inBefore = st.avail_in;
      const int rc = isal_inflate(&st);
      consumed_ += inBefore - st.avail_in;
      const uint32_t produced = kOutSize - st.avail_out;
      switch (rc) {
        case ISAL_DECOMP_OK:
          break;
        case ISAL_INVALID_WRAPPER:
        case ISAL_UNSUPPORTED_METHOD:
          return Error("gzip: invalid header");
        case ISAL_INCORRECT_CHECKSUM:
          return Error("gzip: invalid checksum");
        default:
          return Error("flate: corrupt input before offset " + std::to_string(consumed_));
      }
      if (produced > 0 && !out_(reinterpret_cast<const char*>(state_->out.get()), produced)) {
        return std::nullopt;
      }
      if (st.block_state == ISAL_BLOCK_FINISH) {
        inMember_ = false;
        continue;
      }
      // With room left in the output, a call that returns has taken all it
      // can; otherwise more plain bytes may be waiting.
      if (produced < kOutSize) {
        if (st.avail_in == 0 || inBefore == st.avail_in) break;
      }
    }
  }
  return std::nullopt;
}

MaybeError GzipBodyDecoder::Finish() {
  if (inMember_) return Error("unexpected EOF");
  return std::nullopt;
}

}  // namespace cdnlog::platform
