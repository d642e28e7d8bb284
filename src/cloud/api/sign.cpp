/*
 * Turns a request's parameters into a query string and into the signature of a call. One canonical
 * string, built from the sorted map, serves both: urlEncode returns it as it is, and stringToSign
 * encodes it once more behind the method before sign runs HMAC-SHA1 over that text. Query and
 * signature thus agree in order and escaping.
 */
#include "cloud/api/sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/wipe.h"

namespace cdnlog::cloud::api {

namespace {

// name=value pairs joined with "&"; std::map iterates in byte order of the
// names (std::string compares its bytes as unsigned char).
std::string canonicalize(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // Empty only before the first pair, since every pair adds at least its "=".
    if (!out.empty()) out += '&';
    out += percentEncode(name);
    out += '=';
    out += percentEncode(value);
  }
  return out;
}

}  // namespace

bool needEncode(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  return !(c == '-' || c == '_' || c == '.' || c == '~');
}

std::string percentEncode(std::string_view encodeStr) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(encodeStr.size() * 3);
  for (const char ch : encodeStr) {
    // A plain char may be signed; as unsigned, the byte C3 gives the indexes 12 and 3 for "C3",
    // never a negative one.
    const auto c = static_cast<unsigned char>(ch);
    if (!needEncode(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string urlEncode(const Params& params) { return canonicalize(params); }

std::string stringToSign(std::string_view httpMethod, const Params& params) {
  std::string s(httpMethod);
  s += "&%2F&";
  s += percentEncode(canonicalize(params));
  return s;
}

std::string sign(std::string_view httpMethod, std::string_view accessKeySecret,
                 const Params& params) {
  std::string key;
  key.reserve(accessKeySecret.size() + 1);  // one buffer, no copy left behind as it grows
  key.append(accessKeySecret).append("&");
  const std::string text = stringToSign(httpMethod, params);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &digestLen);
  platform::Wipe(key);  // the secret's copy; OpenSSL wipes its own

  // Room for the largest digest, 64 bytes: 4 * 22 characters and the closing NUL, 89 in all. The
  // 20 bytes of SHA-1 fill 28, and n leaves out the NUL.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digestLen));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

}  // namespace cdnlog::cloud::api
