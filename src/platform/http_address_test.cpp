// The pure rules of a GET's address: which proxy serves a URL, and how a URL
// is written in a message (no query, fragment or user info).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http.h"

namespace cdnlog::platform {
namespace {

TEST(ProxyFor, Table) {
  const std::string proxy = "http://proxy.internal:3128";
  struct Case {
    std::string url;
    std::string noProxy;
    bool viaProxy;
  };
  const std::vector<Case> cases = {
      {"http://example.org/x?y=1", "", true},
      {"https://example.org/x", "", true},
      // Always direct: localhost and loopback.
      {"http://localhost/x", "", false},
      {"http://LOCALHOST:8080/x", "", false},
      {"http://127.0.0.1/x", "", false},
      {"http://127.200.3.4:81/x", "", false},
      {"http://[::1]:8080/x", "", false},
      {"http://[::ffff:127.0.0.1]/x", "", false},
      {"http://localhost.example.org/x", "", true},
      {"http://128.0.0.1/x", "", true},
      {"http://[::2]/x", "", true},
      // Every host.
      {"http://example.org/x", "*", false},
      {"http://example.org/x", "foo.org, *", false},
      // A name covers itself and its subdomains, nothing else.
      {"http://example.com/x", "example.com", false},
      {"http://a.b.example.com/x", "example.com", false},
      {"http://notexample.com/x", "example.com", true},
      {"http://example.com.evil.org/x", "example.com", true},
      {"http://example.com./x", "example.com", false},
      {"http://user:pw@example.com/x", "example.com", false},
      // A leading dot (or "*.") means subdomains only.
      {"http://example.com/x", ".example.com", true},
      {"http://www.example.com/x", ".example.com", false},
      {"http://example.com/x", "*.example.com", true},
      {"http://www.example.com/x", "*.example.com", false},
      // Spaces trimmed, letter case ignored, empty entries skipped.
      {"http://Www.Example.COM/x", " foo.org ,, EXAMPLE.com ", false},
      {"http://bar.org/x", " foo.org ,, EXAMPLE.com ", true},
      // A port narrows an entry; URLs without one use their scheme's.
      {"http://example.com:8080/x", "example.com:8080", false},
      {"http://example.com/x", "example.com:8080", true},
      {"http://example.com/x", "example.com:80", false},
      {"https://example.com/x", "example.com:443", false},
      {"https://example.com/x", "example.com:80", true},
      // Addresses match exactly, and only addresses.
      {"http://192.0.2.7/x", "192.0.2.7", false},
      {"http://192.0.2.70/x", "192.0.2.7", true},
      {"http://192.0.2.7/x", "0.2.7", true},
      {"http://192.0.2.7:8080/x", "192.0.2.7:8080", false},
      {"http://[2001:db8::1]/x", "2001:db8::1", false},
      {"http://[2001:db8::1]/x", "2001:DB8:0::1", false},
      {"http://[2001:db8::1]:8080/x", "[2001:db8::1]:8080", false},
      {"http://[2001:db8::1]/x", "[2001:db8::1]:8080", true},
      {"http://[2001:db8::2]/x", "2001:db8::1", true},
      // Networks.
      {"http://10.1.2.3/x", "10.0.0.0/8", false},
      {"http://11.0.0.1/x", "10.0.0.0/8", true},
      {"http://192.0.2.130/x", "192.0.2.128/25", false},
      {"http://192.0.2.127/x", "192.0.2.128/25", true},
      {"http://[2001:db8:5::1]/x", "2001:db8::/32", false},
      {"http://[2001:db9::1]/x", "2001:db8::/32", true},
      {"http://example.com/x", "10.0.0.0/8", true},
      {"http://10.1.2.3/x", "10.0.0.0/33", true},
      // A URL that does not parse gets no proxy; the GET fails on it.
      {"not a url", "", false},
  };
  for (const auto& c : cases) {
    // The same proxy for both schemes: NO_PROXY decides.
    const ProxyEnv env{proxy, c.noProxy, proxy};
    EXPECT_EQ(ProxyFor(c.url, env), c.viaProxy ? proxy : "") << c.url << " NO_PROXY=" << c.noProxy;
  }
  EXPECT_EQ(ProxyFor("http://example.org/x", ProxyEnv{}), "");
}

TEST(ProxyFor, EachSchemeItsOwnProxy) {
  const std::string plain = "http://plain-proxy:3128";
  const std::string tls = "http://tls-proxy:3128";
  struct Case {
    std::string url, httpProxy, httpsProxy, want;
  };
  const std::vector<Case> cases = {
      {"http://example.org/x", plain, tls, plain},
      {"https://example.org/x", plain, tls, tls},
      {"HTTPS://example.org/x", plain, tls, tls},
      // No fallback to the other scheme's proxy.
      {"https://example.org/x", plain, "", ""},
      {"http://example.org/x", "", tls, ""},
      // Loopback goes direct whatever the scheme.
      {"https://127.0.0.1:8443/x", plain, tls, ""},
      {"https://localhost/x", plain, tls, ""},
      {"ftp://example.org/x", plain, tls, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyFor(c.url, ProxyEnv{c.httpProxy, "", c.httpsProxy}), c.want) << c.url;
  }
}

TEST(UrlForMessage, DropsQueryFragmentAndUserInfo) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"http://h/p?Signature=abc&x=1", "http://h/p"},
      {"http://h:8080/a/b.gz#part", "http://h:8080/a/b.gz"},
      {"http://h?q=1", "http://h"},
      {"http://user:pw@h/p?q", "http://h/p"},
      {"http://h/p@q", "http://h/p@q"},
      {"https://h/", "https://h/"},
      {"not a url?x", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlForMessage(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace cdnlog::platform
