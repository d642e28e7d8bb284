// The request nonce: 48 bytes from the cryptographically secure random
// source, written in URL-safe Base64 (64 characters), then hashed with MD5
// to 32 lower-case hex digits. Fresh for every call.
//
// Thread-safe. GetGuid fails only when the random source does.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "error.h"

namespace cdnlog::cloud::util {

// Fills `buf` with `len` random bytes, or returns why it could not.
using RandomSource = std::function<MaybeError(unsigned char* buf, size_t len)>;

// The system's secure random source (OpenSSL's RAND_bytes).
MaybeError SystemRandom(unsigned char* buf, size_t len);

// Sets `guid` to a fresh nonce, or returns the random source's error.
MaybeError GetGuid(std::string& guid, const RandomSource& random = SystemRandom);

// The MD5 digest of the bytes of `s` as 32 lower-case hex digits.
std::string GetMd5String(std::string_view s);

// Base64 with the URL-safe alphabet ("-" and "_"), "=" padded.
std::string Base64UrlEncode(std::string_view bytes);

}  // namespace cdnlog::cloud::util
