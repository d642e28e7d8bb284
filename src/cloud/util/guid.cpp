/*
 * GetGuid chains the helpers: bytes from the RandomSource it is given pass through
 * Base64UrlEncode, and GetMd5String hashes that text, not the raw bytes. Nothing is kept between
 * calls.
 */
#include "cloud/util/guid.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace cdnlog::cloud::util {

MaybeError SystemRandom(unsigned char* buf, size_t len) {
  if (RAND_bytes(buf, static_cast<int>(len)) == 1) return std::nullopt;
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  return Error(std::string("random source: ") + reason);
}

std::string Base64UrlEncode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 48 bytes need 64 + 1. The returned n leaves the NUL out.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  std::string s(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string GetMd5String(std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

MaybeError GetGuid(std::string& guid, const RandomSource& random) {
  unsigned char bytes[48];
  // Returning before the assignment leaves the caller's guid as it was when the source fails.
  if (auto err = random(bytes, sizeof bytes)) return err;
  guid = GetMd5String(Base64UrlEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes)));
  return std::nullopt;
}

}  // namespace cdnlog::cloud::util
