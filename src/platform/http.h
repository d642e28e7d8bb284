// HTTP/1.1 GET over libcurl with the tool's own redirect, proxy and gzip rules;
// the final reply's status and body go to the caller's sink as they arrive.
// Thread-safe once HttpGlobalInit has run. Fails by returning the stage where
// the GET broke off; its messages never carry a URL's query string.
#pragma once

#include <cstddef>
#include <string>

#include "error.h"

namespace cdnlog::platform {

// Sets up libcurl for the process. Call it from main before any thread starts;
// later calls do nothing.
void HttpGlobalInit();

// Receives one GET's final reply (after redirects). Called on the calling
// thread of HttpGet. An exception thrown here counts as an error returned.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // The final reply's head has arrived: its status code. An error aborts the transfer.
  virtual MaybeError OnReply(int status) = 0;
  // The next chunk of the body, already content-decoded. An error aborts the transfer.
  virtual MaybeError OnData(const char* data, size_t size) = 0;
};

struct HttpResult {
  enum class Stage {
    kOk,          // head and whole body received
    kSendFailed,  // no final reply head: URL, lookup, connect, malformed head, redirect rules
    kSinkFailed,  // the sink returned an error (err is that error, unchanged)
    kReadFailed,  // the head arrived, then the body broke off (or its gzip decoding failed)
  };
  Stage stage = Stage::kOk;
  int status = 0;  // status code of the final reply, once its head arrived
  MaybeError err;  // set unless stage == kOk
  bool ok() const { return stage == Stage::kOk; }
};

// The proxy settings of the environment: HTTP_PROXY, or http_proxy when that
// is unset or empty; NO_PROXY, or no_proxy when that is unset or empty.
struct ProxyEnv {
  std::string httpProxy;
  std::string noProxy;
  static ProxyEnv FromEnvironment();
};

// The proxy URL to use for `url` (http:// or https://), or "" to go direct.
// Direct for localhost, loopback addresses (127.0.0.0/8, ::1) and the hosts
// that env.noProxy lists. That list is comma-separated, spaces trimmed,
// case-insensitive; each entry is one of
//   *               every host
//   example.com     that host and its subdomains
//   .example.com    (or *.example.com) its subdomains only
//   192.0.2.7, ::1  that address exactly (also written [::1])
//   10.0.0.0/8      the addresses in that network
// and may end in ":port" (then it holds only for that port). A URL that
// cannot be parsed gets "" (the GET then fails on the URL itself).
// Pure: safe on any thread.
std::string ProxyFor(const std::string& url, const ProxyEnv& env);

// `url` without its user information, query string and fragment: the form a
// URL takes in messages.
std::string UrlForMessage(const std::string& url);

// Sends one GET for `url` (http:// or https://) and hands the final reply to `sink`.
// Thread-safe: any number of calls may run at once on different threads (one
// curl easy handle each). Reads the proxy settings from the environment.
HttpResult HttpGet(const std::string& url, HttpBodySink& sink);

// The same with the proxy settings given.
HttpResult HttpGet(const std::string& url, HttpBodySink& sink, const ProxyEnv& proxyEnv);

}  // namespace cdnlog::platform
