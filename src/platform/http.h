// HTTP/1.1 GET over libcurl with the tool's own redirect, proxy and gzip rules;
// the final reply's status and body go to the caller's sink as they arrive.
// HttpGet is one GET on the calling thread; many GETs at once run on one
// thread through a TransferSet (transfer_set.h), which HttpGet also uses.
// Thread-safe once HttpGlobalInit has run. Fails by returning the stage where
// the GET broke off; its messages never carry a URL's query string.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "error.h"

namespace cdnlog::platform {

// Sets up libcurl for the process. Call it from main before any thread starts;
// later calls do nothing.
void HttpGlobalInit();

struct HttpResult;

// Receives one GET's final reply (after redirects). Called on the thread that
// runs the GET (HttpGet's caller, or TransferSet::Run's). An exception thrown
// from OnReply or OnData counts as an error returned; OnRetry and OnEnd must
// not throw (what they throw is dropped).
//
// A GET may take several attempts (TransferSet retries; HttpGet never does).
// Each attempt starts afresh: OnReply may come again on a later attempt, and
// the sink then starts its output anew (a new file, a new size scan), since
// the earlier attempt's body broke off. Between attempts the sink hears
// OnRetry, and should let go of what the failed attempt held (close its
// file): a transfer waiting to be tried again must hold no descriptor.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // The final reply's head has arrived: its status code. An error aborts the
  // transfer and is not tried again.
  virtual MaybeError OnReply(int status) = 0;
  // The next chunk of the body, already content-decoded. An error aborts the
  // transfer and is not tried again.
  virtual MaybeError OnData(const char* data, size_t size) = 0;
  // The attempt failed and attempt `attempt` of `attempts` will follow after
  // a wait. `status` is the reply status that is tried again (503, ...), the
  // sink never having heard of that reply, and `reason` that status as
  // HttpStatusText writes it ("503 Service Unavailable"); or `status` is 0
  // and `reason` is the failure in the words the GET's error would have used
  // had it been the last attempt ("GET http://h/x.gz: Connection refused").
  virtual void OnRetry(int attempt, int attempts, const Error& reason, int status) {
    (void)attempt, (void)attempts, (void)reason, (void)status;
  }
  // The GET has ended, with `result` (the same as its caller gets). Called
  // once, as soon as the GET ends, so that the sink can release what it holds
  // long before the other GETs of a set have ended.
  virtual void OnEnd(const HttpResult& result) { (void)result; }
};

struct HttpResult {
  enum class Stage {
    kOk,          // head and whole body received
    kSendFailed,  // no final reply head for the sink: URL, lookup, connect, malformed head,
                  // redirect rules, a Content- or Transfer-Encoding that cannot be decoded
    kSinkFailed,  // the sink returned an error (err is that error, unchanged)
    kReadFailed,  // the head arrived, then the body broke off (or its gzip decoding failed,
                  // or the connection's close ended it without proving it whole)
  };
  Stage stage = Stage::kOk;
  int status = 0;  // status code of the final reply, once the sink heard of it
  MaybeError err;  // set unless stage == kOk
  // The GET failed in a way that may pass (no connection, a connection cut,
  // a stall): one with attempts left would have been tried again. A caller
  // that makes its own attempts (each a new request) asks this.
  bool mayPass = false;
  // How long the final reply's Retry-After asks to wait (its seconds, or the
  // time until its date), when it gave one that reads and is not past.
  std::optional<std::chrono::milliseconds> retryAfter;
  // The GET was ended because the run was asked to stop, not by anything
  // of the server's (TransferSettings::stopFd); err then says "stopped".
  bool stopped = false;
  bool ok() const { return stage == Stage::kOk; }
};

// The proxy settings of the environment: HTTP_PROXY, or http_proxy when that
// is unset or empty; NO_PROXY, or no_proxy when that is unset or empty;
// HTTPS_PROXY, or https_proxy when that is unset or empty.
struct ProxyEnv {
  std::string httpProxy;   // for http:// URLs
  std::string noProxy;
  std::string httpsProxy;  // for https:// URLs (a tunnel through it: it sees no byte in clear)
  static ProxyEnv FromEnvironment();
};

// How a GET speaks TLS. Certificates are always verified, the chain and the
// host name; these settings only say against what.
struct TlsSettings {
  // The PEM bundle of the CAs to trust, alone; "": the system's CAs.
  std::string caFile;
  // Only https:// URLs are fetched at all (a run under -scheme https). A
  // redirect from https to http is refused in any case.
  bool httpsOnly = false;
};

// The proxy URL to use for `url` (http:// or https://), or "" to go direct:
// env.httpProxy for http://, env.httpsProxy for https://.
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

// "scheme://host:port" of a URL: lower case, the host without brackets or a
// trailing dot, the port given or the scheme's; "" when it does not parse.
// Two URLs with the same origin go to the same server. Pure.
std::string OriginOf(const std::string& url);

// The Referer of a redirect hop from `from` to `to`: `from` without user
// information and fragment, and without its query string too unless `to` has
// the same scheme, host and port (a signed query is a credential, and only
// its own origin may see it). Pure: safe on any thread.
std::string RefererFor(const std::string& from, const std::string& to);

// Sends one GET for `url` (http:// or https://) and hands the final reply to
// `sink`. Not tried again on failure. Asks for a gzip-coded reply
// ("Accept-Encoding: gzip") and decodes one. Thread-safe: any number of calls
// may run at once on different threads (one TransferSet each). Reads the
// proxy settings from the environment; trusts the system's CAs.
// `sink`. Not tried again on failure. Ends at once, stopped, when the run is
// asked to stop (platform/stop.h). Thread-safe: any number of calls may run
// at once on different threads (one TransferSet each). Reads the proxy
// settings from the environment.
HttpResult HttpGet(const std::string& url, HttpBodySink& sink);

// The same with the proxy and TLS settings given.
HttpResult HttpGet(const std::string& url, HttpBodySink& sink, const ProxyEnv& proxyEnv,
                   const TlsSettings& tls = {});

}  // namespace cdnlog::platform
