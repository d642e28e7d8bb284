// Percent-encoding, query strings and the request signature of the cloud API.
//
// A call is an HTTP GET whose query carries every parameter plus a Signature:
// Base64(HMAC-SHA1(secret + "&", stringToSign)), where
//
//   stringToSign = method + "&%2F&" + percentEncode(canonicalizedQueryString)
//
// and the canonical query string is "name=value" pairs, each side
// percent-encoded, joined with "&", in byte order of the names. The canonical
// string is encoded a second time inside stringToSign, so its "=" and "&"
// become %3D and %26 and every "%" of the first encoding becomes %25.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace cdnlog::cloud::api {

// A request's parameters: name to value, unique names, UTF-8 texts.
using Params = std::map<std::string, std::string>;

// False for the characters that are never escaped: A-Z, a-z, 0-9 and "-_.~".
bool needEncode(unsigned char c);

// Every byte outside the unreserved set as "%XX" with upper-case hex digits;
// a space becomes %20, never "+".
std::string percentEncode(std::string_view encodeStr);

// The query string "name=value&..." of `params`, both sides percent-encoded,
// without a leading "?".
std::string urlEncode(const Params& params);

// The Base64 (standard alphabet, padded) HMAC-SHA1 signature of `params`.
std::string sign(std::string_view httpMethod, std::string_view accessKeySecret,
                 const Params& params);

// The text that sign() signs; exposed for tests and diagnostics.
std::string stringToSign(std::string_view httpMethod, const Params& params);

}  // namespace cdnlog::cloud::api
