#include "platform/wipe.h"

#include <openssl/crypto.h>

namespace cdnlog::platform {

void Wipe(void* data, size_t size) {
  if (size > 0) OPENSSL_cleanse(data, size);
}

void Wipe(std::string& s) {
  // Within its capacity a resize writes in place: nothing is moved, and the
  // bytes past the old size become ours to overwrite.
  s.resize(s.capacity());
  Wipe(s.data(), s.size());
  s.clear();
}

}  // namespace cdnlog::platform
