#include "platform/gzip_label.h"

#include <utility>

namespace cdnlog::platform {

namespace {

// How every gzip member begins: the magic bytes and the deflate method.
constexpr char kGzipStart[] = {'\x1f', '\x8b', '\x08'};

}  // namespace

GzipLabelledBody::GzipLabelledBody(Consumer out, bool mayBeStored)
    : out_(std::move(out)),
      verdict_(mayBeStored ? Verdict::kUndecided : Verdict::kDecoded),
      decoder_(std::make_unique<GzipBodyDecoder>(
          [this](const char* data, size_t size) { return onPlain(data, size); })) {}

GzipLabelledBody::~GzipLabelledBody() = default;

MaybeError GzipLabelledBody::Write(const char* data, size_t size) {
  switch (verdict_) {
    case Verdict::kStored:
      if (!stopped_ && !out_(data, size)) stopped_ = true;
      return std::nullopt;
    case Verdict::kDecoded:
      return decoder_->Write(data, size);
    case Verdict::kUndecided:
      break;
  }
  held_.append(data, size);
  MaybeError err = decoder_->Write(data, size);
  switch (verdict_) {
    case Verdict::kDecoded:
      held_.clear();
      return err;  // the decoding is the file, and it is damaged
    case Verdict::kStored:
      takeStored();
      return std::nullopt;
    case Verdict::kUndecided:
      // Bytes that do not decode, or decode to nothing for this long, are
      // no coding of the file: they are the file as stored.
      if (err || held_.size() > kUndecidedLimit) takeStored();
      return std::nullopt;
  }
  return std::nullopt;
}

MaybeError GzipLabelledBody::Finish() {
  switch (verdict_) {
    case Verdict::kStored:
      return std::nullopt;
    case Verdict::kDecoded:
      return decoder_->Finish();
    case Verdict::kUndecided:
      break;
  }
  // Fewer decoded bytes than a gzip header's first three: no gzip data.
  takeStored();
  return std::nullopt;
}

bool GzipLabelledBody::onPlain(const char* data, size_t size) {
  if (verdict_ == Verdict::kDecoded) {
    if (!out_(data, size)) stopped_ = true;
    return !stopped_;
  }
  peeked_.append(data, size);
  return decide();
}

bool GzipLabelledBody::decide() {
  if (peeked_.size() < sizeof kGzipStart) return true;  // decode on
  if (peeked_.compare(0, sizeof kGzipStart, kGzipStart, sizeof kGzipStart) == 0) {
    verdict_ = Verdict::kDecoded;
    const std::string plain = std::exchange(peeked_, {});
    if (!out_(plain.data(), plain.size())) stopped_ = true;
    return !stopped_;
  }
  // Not gzip: stop decoding here; Write hands on the bytes held back.
  verdict_ = Verdict::kStored;
  return false;
}

bool GzipLabelledBody::takeStored() {
  verdict_ = Verdict::kStored;
  decoder_.reset();
  peeked_ = std::string();
  const std::string held = std::exchange(held_, {});
  if (!stopped_ && !held.empty() && !out_(held.data(), held.size())) stopped_ = true;
  return !stopped_;
}

}  // namespace cdnlog::platform
