// What the HTTP rules (http.cpp) and the transfer loop (transfer_*.cpp)
// both need to read URLs and header text: libcurl's URL handle and strings
// owned, and the ASCII case and blank handling of HTTP text.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace cdnlog::platform {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// `s` with A-Z made a-z and nothing else changed (HTTP names are ASCII).
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether `url` is an https URL (scheme in any letter case).
inline bool IsHttpsUrl(std::string_view url) { return AsciiLower(url.substr(0, 8)) == "https://"; }

// `s` without blanks, tabs, CR and LF at either end.
inline std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace cdnlog::platform
