// One GET with our own redirect, proxy and gzip rules on top of libcurl.
//
// libcurl's own redirect following and environment proxy rules differ from
// the tool's, so both are switched off and done here. Each GET owns one easy
// handle and runs one transfer per hop:
//
//   - The header callback watches for the blank line that ends a reply head.
//     Interim 1xx heads are skipped; the first other head is the hop's reply.
//   - A reply with 301, 302, 303 or 307 is a redirect: the transfer is cut at
//     its head, so its body goes nowhere (however long), and the next hop goes
//     to its Location resolved against the current URL by libcurl's URL
//     parser, with the current URL as Referer. libcurl resolves Location
//     itself only for a transfer that ran to its end, which a cut one does
//     not. Nine are followed in a row; a tenth, or one without Location, ends
//     the GET.
//   - Any other reply is final: the sink hears of its status, then of each
//     body chunk. A "Content-Encoding: gzip" body is decoded here rather than
//     by libcurl, which takes a gzip stream that stops short for a whole one.
//
// Whether the final head had arrived when the transfer failed decides between
// a failed send and a failed read; the callers treat the two differently (a
// download creates its file only on the head).
#include "platform/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "build_config.h"
#include "platform/gzip_body.h"

namespace cdnlog::platform {

namespace {

constexpr int kMaxRedirects = 9;
// libcurl times name lookup and connect together.
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kKeepAliveSeconds = 30;
// Larger reads mean fewer callbacks and fewer write(2) calls downstream, but
// every transfer of a day holds one at once: 64 KiB keeps a day of a
// thousand files within a few tens of MiB.
constexpr long kReceiveBufferSize = 64 * 1024;
constexpr char kUserAgent[] = "cdnlog/" CDNLOG_VERSION;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value of a header line if it has the (lower-case) name, trimmed.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      lower(line.substr(0, name.size())) != name) {
    return std::nullopt;
  }
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

// What the callbacks of one hop's transfer learn.
struct Hop {
  CURL* curl = nullptr;
  HttpBodySink* sink = nullptr;
  bool headDone = false;  // the hop's reply head (not a 1xx) has ended
  bool redirect = false;  // that head is a redirect; the transfer was cut there
  int status = 0;
  std::optional<std::string> location;  // the head's first Location, if not empty
  bool gzip = false;                    // the head says Content-Encoding gzip
  std::unique_ptr<GzipBodyDecoder> decoder;
  MaybeError sinkErr;
  MaybeError decodeErr;
};

// A sink that throws must not unwind through libcurl's C frames.
template <typename F>
MaybeError callSink(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* userp) {
  Hop& hop = *static_cast<Hop*>(userp);
  const size_t len = size * count;
  if (hop.headDone) return len;  // trailers after a chunked body
  const std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") {
    if (auto v = headerValue(line, "location"); v && !v->empty() && !hop.location) {
      hop.location = std::string(*v);
    } else if (auto e = headerValue(line, "content-encoding")) {
      const std::string coding = lower(*e);
      hop.gzip = coding == "gzip" || coding == "x-gzip";
    }
    return len;
  }

  long code = 0;
  curl_easy_getinfo(hop.curl, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) {  // interim reply; the real one follows
    hop.location.reset();
    hop.gzip = false;
    return len;
  }
  hop.headDone = true;
  hop.status = static_cast<int>(code);
  if (isRedirect(code)) {
    hop.redirect = true;
    return 0;  // cut the transfer: the body of a redirect is never wanted
  }
  if (hop.gzip) {
    hop.decoder = std::make_unique<GzipBodyDecoder>([&hop](const char* plain, size_t n) {
      hop.sinkErr = callSink([&] { return hop.sink->OnData(plain, n); });
      return !hop.sinkErr;
    });
  }
  hop.sinkErr = callSink([&] { return hop.sink->OnReply(hop.status); });
  return hop.sinkErr ? 0 : len;
}

size_t onBody(char* data, size_t size, size_t count, void* userp) {
  Hop& hop = *static_cast<Hop*>(userp);
  const size_t len = size * count;
  if (!hop.headDone || hop.redirect || len == 0) return len;
  if (hop.decoder) {
    hop.decodeErr = hop.decoder->Write(data, len);
  } else {
    hop.sinkErr = callSink([&] { return hop.sink->OnData(data, len); });
  }
  return hop.sinkErr || hop.decodeErr ? 0 : len;
}

// `location` resolved against `base`, or nothing when either does not parse.
// Schemes we do not fetch still resolve, so that the next hop fails on them
// with libcurl's own words.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return std::nullopt;
  CurlString resolved(raw);
  return std::string(resolved.get());
}

// `url` without user information and fragment; without the query too unless
// keepQuery.
std::string stripUrl(const std::string& url, bool keepQuery) {
  std::string s = url.substr(0, url.find_first_of(keepQuery ? "#" : "?#"));
  const size_t scheme = s.find("://");
  if (scheme == std::string::npos) return s;
  const size_t authStart = scheme + 3;
  const size_t authEnd = std::min(s.find_first_of("/?", authStart), s.size());
  const size_t at = std::string_view(s).substr(authStart, authEnd - authStart).rfind('@');
  if (at != std::string_view::npos) s.erase(authStart, at + 1);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

// An IPv4 or IPv6 literal (IPv6 with or without brackets), or nothing.
std::optional<IpAddress> parseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  const std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool prefixMatches(const IpAddress& a, const IpAddress& b, int prefixBits) {
  if (a.family != b.family) return false;
  const int full = prefixBits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), full) != 0) return false;
  const int rest = prefixBits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a.bytes[full] & mask) == (b.bytes[full] & mask);
}

bool isLoopback(const std::string& host, const std::optional<IpAddress>& ip) {
  if (host == "localhost") return true;
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const IpAddress kV6Loopback = *parseIp("::1");
  if (ip->bytes == kV6Loopback.bytes) return true;
  static const IpAddress kV4Mapped = *parseIp("::ffff:0.0.0.0");
  return prefixMatches(*ip, kV4Mapped, 96) && ip->bytes[12] == 127;
}

// A port number 1..65535, or nothing.
std::optional<long> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  long port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// A network prefix length 0..128, or nothing.
std::optional<int> parsePrefix(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > 128) return std::nullopt;
  return bits;
}

struct Target {
  std::string host;  // lower case, no brackets, no trailing dot
  std::optional<IpAddress> ip;
  long port = 0;
};

std::optional<Target> parseTarget(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* rawHost = nullptr;
  char* rawPort = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &rawHost, 0) != CURLUE_OK) return std::nullopt;
  CurlString host(rawHost);
  if (curl_url_get(u.get(), CURLUPART_PORT, &rawPort, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlString port(rawPort);
  Target t;
  t.ip = parseIp(host.get());
  std::string_view h = host.get();
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  t.host = lower(h);
  const auto p = parsePort(port.get());
  if (!p) return std::nullopt;
  t.port = *p;
  return t;
}

// Does one NO_PROXY entry (trimmed, lower case, not "*") cover the target?
bool entryMatches(std::string_view entry, const Target& t) {
  std::string_view host = entry;
  std::optional<long> port;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !(port = parsePort(rest.substr(1)))) return false;
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const size_t colon = entry.find(':');
    host = entry.substr(0, colon);
    if (!(port = parsePort(entry.substr(colon + 1)))) return false;
  }
  if (port && *port != t.port) return false;
  if (host.empty()) return false;

  if (const size_t slash = host.find('/'); slash != std::string_view::npos) {
    const auto net = parseIp(host.substr(0, slash));
    const auto prefix = parsePrefix(host.substr(slash + 1));
    if (!net || !t.ip || !prefix || *prefix > net->bits()) return false;
    return prefixMatches(*net, *t.ip, *prefix);
  }
  if (const auto ip = parseIp(host)) return t.ip && prefixMatches(*ip, *t.ip, ip->bits());
  if (t.ip) return false;  // a name never covers an address

  if (host.back() == '.') host.remove_suffix(1);
  bool subdomainsOnly = false;
  if (host.starts_with("*.")) host.remove_prefix(1);
  if (host.starts_with('.')) {
    subdomainsOnly = true;
    host.remove_prefix(1);
  }
  if (host.empty()) return false;
  const std::string_view name = t.host;
  if (name == host) return !subdomainsOnly;
  return name.size() > host.size() && name.ends_with(host) &&
         name[name.size() - host.size() - 1] == '.';
}

bool bypassProxy(const Target& t, const std::string& noProxy) {
  if (isLoopback(t.host, t.ip)) return true;
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string entry = lower(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*" || entryMatches(entry, t)) return true;
  }
  return false;
}

std::string getenvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') v = std::getenv(fallback);
  return v == nullptr ? std::string() : std::string(v);
}

HttpResult failed(HttpResult::Stage stage, int status, const std::string& url,
                  const std::string& reason) {
  HttpResult r;
  r.stage = stage;
  r.status = status;
  r.err = Error("GET " + UrlForMessage(url) + ": " + reason);
  return r;
}

std::string curlReason(CURLcode code, const char* errbuf) {
  std::string_view reason = errbuf;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
    reason.remove_suffix(1);
  return reason.empty() ? curl_easy_strerror(code) : std::string(reason);
}

// Options that hold for every hop of a GET.
CURLcode setCommonOptions(CURL* curl, Hop& hop, curl_slist* headers, char* errbuf) {
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode c) {
    if (rc == CURLE_OK) rc = c;
  };
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent));
  // Ask for gzip, but take the body as it comes: gzip is decoded here.
  set(curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip"));
  set(curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers));
  // The proxy is decided per hop; an empty NOPROXY keeps libcurl from
  // reading no_proxy on its own.
  set(curl_easy_setopt(curl, CURLOPT_NOPROXY, ""));
  set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds));
  set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds));
  set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds));
  set(curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize));
  set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader));
  set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody));
  set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop));
  return rc;
}

}  // namespace

void HttpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv env;
  env.httpProxy = getenvOr("HTTP_PROXY", "http_proxy");
  env.noProxy = getenvOr("NO_PROXY", "no_proxy");
  return env;
}

std::string ProxyFor(const std::string& url, const ProxyEnv& env) {
  if (env.httpProxy.empty()) return "";
  const auto target = parseTarget(url);
  if (!target || bypassProxy(*target, env.noProxy)) return "";
  return env.httpProxy;
}

std::string UrlForMessage(const std::string& url) { return stripUrl(url, false); }

HttpResult HttpGet(const std::string& url, HttpBodySink& sink) {
  return HttpGet(url, sink, ProxyEnv::FromEnvironment());
}

HttpResult HttpGet(const std::string& url, HttpBodySink& sink, const ProxyEnv& proxyEnv) {
  using Stage = HttpResult::Stage;
  // The handle points at both; they must outlive it.
  char errbuf[CURL_ERROR_SIZE];
  Hop hop;
  EasyHandle curl(curl_easy_init());
  // libcurl adds "Accept: */*" and, through a proxy, "Proxy-Connection"
  // unless told to leave them out.
  HeaderList headers(curl_slist_append(nullptr, "Accept:"));
  if (headers) curl_slist_append(headers.get(), "Proxy-Connection:");
  if (!curl || !headers) return failed(Stage::kSendFailed, 0, url, "cannot set up a transfer");

  if (const CURLcode rc = setCommonOptions(curl.get(), hop, headers.get(), errbuf);
      rc != CURLE_OK) {
    return failed(Stage::kSendFailed, 0, url, curl_easy_strerror(rc));
  }

  std::string current = url;
  std::string referer;
  for (int followed = 0;; ++followed) {
    hop = Hop{};
    hop.curl = curl.get();
    hop.sink = &sink;
    errbuf[0] = '\0';
    const std::string proxy = ProxyFor(current, proxyEnv);
    curl_easy_setopt(curl.get(), CURLOPT_URL, current.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_REFERER, referer.empty() ? nullptr : referer.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());

    const CURLcode rc = curl_easy_perform(curl.get());

    if (hop.sinkErr) {
      HttpResult r;
      r.stage = Stage::kSinkFailed;
      r.status = hop.status;
      r.err = std::move(hop.sinkErr);
      return r;
    }
    if (hop.redirect) {
      const std::string code = std::to_string(hop.status);
      if (!hop.location) {
        return failed(Stage::kSendFailed, 0, current, "redirect (" + code + ") without Location");
      }
      const auto next = resolveLocation(current, *hop.location);
      if (!next) {
        return failed(Stage::kSendFailed, 0, current,
                      "redirect (" + code + ") to a malformed Location");
      }
      if (followed == kMaxRedirects) {
        return failed(Stage::kSendFailed, 0, current,
                      "stopped after " + std::to_string(kMaxRedirects) + " redirects");
      }
      referer = stripUrl(current, true);
      current = *next;
      continue;
    }
    if (!hop.headDone) return failed(Stage::kSendFailed, 0, current, curlReason(rc, errbuf));
    if (hop.decodeErr)
      return failed(Stage::kReadFailed, hop.status, current, hop.decodeErr->message);
    if (rc != CURLE_OK)
      return failed(Stage::kReadFailed, hop.status, current, curlReason(rc, errbuf));
    if (hop.decoder) {
      if (auto err = hop.decoder->Finish()) {
        return failed(Stage::kReadFailed, hop.status, current, err->message);
      }
    }
    HttpResult r;
    r.status = hop.status;
    return r;
  }
}

}  // namespace cdnlog::platform
