// The rules every GET of the tool follows, whichever way it runs: which
// proxy a URL goes through, what Referer a redirect hop carries, how a URL is
// written in messages. The transfers themselves run in transfer_set.cpp
// and the rules beside it (transfer_reply, transfer_admission, ...);
// HttpGet is a set of one.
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

#include "platform/stop.h"
#include "platform/transfer_set.h"
#include "platform/url_text.h"

namespace cdnlog::platform {

namespace {

// `url` without user information and fragment; without the query too unless
// keepQuery.
std::string stripUrl(const std::string& url, bool keepQuery) {
  // Cutting the tail first keeps an '@' or "://" inside a dropped query or fragment from being
  // taken for part of the address. Text without "://" gets only this cut: "not a url?x" becomes
  // "not a url".
  std::string s = url.substr(0, url.find_first_of(keepQuery ? "#" : "?#"));
  const size_t scheme = s.find("://");
  if (scheme == std::string::npos) return s;
  const size_t authStart = scheme + 3;
  const size_t authEnd = std::min(s.find_first_of("/?", authStart), s.size());
  // The last '@' counts, so a password holding one goes whole: "u:p@x@h" leaves "h". The position
  // is relative to authStart, hence at + 1 characters are erased.
  const size_t at = std::string_view(s).substr(authStart, authEnd - authStart).rfind('@');
  if (at != std::string_view::npos) s.erase(authStart, at + 1);
  return s;
}

// Address bytes in network order, as inet_pton writes them. IPv4 fills the first four, so compare
// no more than bits() of them.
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
  // inet_pton needs a terminated string, which a view into a longer entry doesn't give.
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

// Compares whole bytes, then the leading bits of the next one. prefixBits must not exceed the
// family's bits(). A prefix of 0 matches each address of the same family.
bool prefixMatches(const IpAddress& a, const IpAddress& b, int prefixBits) {
  if (a.family != b.family) return false;
  const int full = prefixBits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), full) != 0) return false;
  const int rest = prefixBits % 8;
  // Must come before the masked compare: with a prefix of 128, full is 16 and bytes[16] would be
  // past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a.bytes[full] & mask) == (b.bytes[full] & mask);
}

// Expects host as parseTarget leaves it, lower case and without a trailing dot.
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
  // The length cap bounds the sum at 99999, so it can't overflow before the range check. Signs and
  // blanks fail the digit test.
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
  std::string scheme;  // lower case
  std::string host;    // lower case, no brackets, no trailing dot
  std::optional<IpAddress> ip;
  long port = 0;
};

// Gives nothing unless host, port and scheme can all be read, so a returned target has a port in
// 1..65535.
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
  char* rawScheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &rawScheme, 0) != CURLUE_OK) return std::nullopt;
  CurlString scheme(rawScheme);
  Target t;
  t.scheme = AsciiLower(scheme.get());
  t.ip = parseIp(host.get());
  std::string_view h = host.get();
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  t.host = AsciiLower(h);
  const auto p = parsePort(port.get());
  if (!p) return std::nullopt;
  t.port = *p;
  return t;
}

// Does one NO_PROXY entry (trimmed, lower case, not "*") cover the target?
bool entryMatches(std::string_view entry, const Target& t) {
  // The entry must not be empty, since front() is read below; bypassProxy skips empty ones.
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
    // Exactly one colon means host:port. A bare IPv6 address has at least two and stays whole, to
    // be parsed as an address further down.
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
  // Comparing parsed bytes rather than text lets "2001:db8:0::1" cover 2001:db8::1.
  if (const auto ip = parseIp(host)) return t.ip && prefixMatches(*ip, *t.ip, ip->bits());
  // Without this, the suffix rule below would let "0.2.7" cover 192.0.2.7.
  if (t.ip) return false;  // a name never covers an address

  if (host.back() == '.') host.remove_suffix(1);
  bool subdomainsOnly = false;
  // Drops only the '*', leaving the dot for the next test, so "*.example.com" and ".example.com"
  // take the same path.
  if (host.starts_with("*.")) host.remove_prefix(1);
  if (host.starts_with('.')) {
    subdomainsOnly = true;
    host.remove_prefix(1);
  }
  if (host.empty()) return false;
  const std::string_view name = t.host;
  if (name == host) return !subdomainsOnly;
  // The character before the suffix must be a dot: in "notexample.com" against "example.com" it is
  // name[2], a 't', so no match. The size test keeps that index from wrapping below zero.
  return name.size() > host.size() && name.ends_with(host) &&
         name[name.size() - host.size() - 1] == '.';
}

bool bypassProxy(const Target& t, const std::string& noProxy) {
  // Comes before the list, so loopback goes direct even when noProxy is empty.
  if (isLoopback(t.host, t.ip)) return true;
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // entryMatches works on views into this string, so it has to live until that call returns.
    const std::string entry = AsciiLower(TrimBlanks(rest.substr(0, comma)));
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

}  // namespace

void HttpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv env;
  env.httpProxy = getenvOr("HTTP_PROXY", "http_proxy");
  env.noProxy = getenvOr("NO_PROXY", "no_proxy");
  env.httpsProxy = getenvOr("HTTPS_PROXY", "https_proxy");
  return env;
}

std::string ProxyFor(const std::string& url, const ProxyEnv& env) {
  if (env.httpProxy.empty() && env.httpsProxy.empty()) return "";
  const auto target = parseTarget(url);
  if (!target) return "";
  // The last arm is a temporary, which makes the whole expression one; binding it to a const
  // reference keeps it alive to the end of the function. Other schemes, such as ftp, get the empty
  // string and go direct.
  const std::string& proxy = target->scheme == "https" ? env.httpsProxy
                             : target->scheme == "http" ? env.httpProxy
                                                        : std::string();
  if (proxy.empty() || bypassProxy(*target, env.noProxy)) return "";
  return proxy;
}

std::string UrlForMessage(const std::string& url) { return stripUrl(url, false); }

std::string OriginOf(const std::string& url) {
  const auto t = parseTarget(url);
  return t ? t->scheme + "://" + t->host + ":" + std::to_string(t->port) : std::string();
}

std::string RefererFor(const std::string& from, const std::string& to) {
  const std::string origin = OriginOf(from);
  return stripUrl(from, !origin.empty() && origin == OriginOf(to));
}

HttpResult HttpGet(const std::string& url, HttpBodySink& sink) {
  return HttpGet(url, sink, ProxyEnv::FromEnvironment());
}

HttpResult HttpGet(const std::string& url, HttpBodySink& sink, const ProxyEnv& proxyEnv,
                   const TlsSettings& tls) {
  TransferSettings settings;
  settings.maxConnections = 1;
  // With no delays left there is no second attempt, so the sink sees a single one.
  settings.retryDelays.clear();
  settings.proxy = proxyEnv;
  settings.tls = tls;
  settings.coding = BodyCoding::kDecoded;
  settings.stopFd = StopFd();
  TransferSet set(std::move(settings));
  // The set works with the caller's sink, which has to outlive Run. The id from Add picks out the
  // result once Run has returned.
  const TransferSet::Id id = set.Add(url, sink);
  set.Run();
  return set.Result(id);
}

}  // namespace cdnlog::platform
