// The transport through the binary: the API call and the downloads over
// verified TLS by default, refused where the certificate does not verify or
// a redirect would leave TLS, plain HTTP when -scheme says so.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "end_to_end.h"

namespace e2e {
namespace {

class Tls : public EndToEnd {
 protected:
  // A fakecloud over TLS on the same tree, with a certificate a throwaway CA
  // made for `names`, the CA written to `caFile`.
  std::unique_ptr<fakecloud::Server> tlsServer(const std::vector<std::string>& names,
                                               const std::string& caFile) {
    fakecloud::Options opts{root_.path(), kId, kSecret, 0};
    opts.tls.enabled = true;
    opts.tls.names = names;
    auto server = std::make_unique<fakecloud::Server>(opts);
    EXPECT_EQ(server->Start(), std::nullopt);
    WriteFile(caFile, server->caPem());
    return server;
  }
  // A day of `count` small files.
  std::string serveDay(const std::string& day, int count) {
    std::string all;
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "t_x_%02d_%02d.gz", i, i + 1);
      const std::string text = logText(day + "/" + std::to_string(i), 20);
      serve(day, name, Gzip(text));
      all += text;
    }
    return all;
  }
};

TEST_F(Tls, VerifiedByDefaultAndRefusedWhereItDoesNotHold) {
  const std::string day = "2015-01-01";
  const std::string whole = serveDay(day, 24);
  const std::vector<std::string> local = {"127.0.0.1", "::1", "localhost"};
  TempDir elsewhere;  // the CA files, outside the working directory
  struct Case {
    std::string name;
    std::vector<std::string> certNames;  // empty: the plain server, with -scheme http
    bool trustTheCa;                     // -cacert the server's CA (else the system's CAs)
    bool redirectOneToPlainHttp;         // t_x_03_04.gz goes 302 to the plain server
    int exitCode;
    std::string error;  // the first [ERROR] line, PORT standing for the server's
  };
  const std::vector<Case> cases = {
      {"a trusted CA", local, true, false, 0, ""},
      {"a CA the system does not know", local, false, false, 1,
       "[ERROR] [occured error when send http request: GET https://127.0.0.1:PORT/: SSL certificate "
       "problem: unable to get local issuer certificate]"},
      {"a certificate for another name", {"cdn.example.invalid"}, true, false, 1,
       "[ERROR] [occured error when send http request: GET https://127.0.0.1:PORT/: SSL: no alternative "
       "certificate subject name matches target host name '127.0.0.1']"},
      {"a redirect from https to http", local, true, true, 3,
       "[ERROR] [Occured error when download t_x_03_04.gz from https://127.0.0.1:PORT/logs/www.example.com/"
       "2015-01-01/t_x_03_04.gz: redirect (302) from https to http refused]"},
      {"-scheme http", {}, false, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work_.path());
    std::filesystem::create_directories(work_.path());
    server_->ClearRequests();
    const std::string caFile = elsewhere.file("ca.pem");
    std::unique_ptr<fakecloud::Server> tls;
    fakecloud::Server* server = server_.get();
    if (!c.certNames.empty()) {
      tls = tlsServer(c.certNames, caFile);
      server = tls.get();
    }
    if (c.redirectOneToPlainHttp) {
      server->SetFileRedirects("t_x_03_04.gz", 1, 302, "http://" + server_->hostPort());
    }
    std::vector<std::string> a = {"-host", server->host(), "-port", std::to_string(server->port()),
                                  "-domain", kDomain, "-date", day, "-id", kId, "-secret", kSecret};
    if (c.certNames.empty()) a.insert(a.end(), {"-scheme", "http"});
    if (c.trustTheCa) a.insert(a.end(), {"-cacert", caFile});
    const auto r = run(a);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_EQ(r.out.find("Signature"), std::string::npos) << r.out;
    const auto errors = errorLines(r.out);
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << r.out;
      EXPECT_EQ(ReadFile(work("t_x")), whole);
      const fakecloud::ConnectionCounts counts = server->connections();
      if (server->scheme() == "https") {
        // Every connection spoke TLS; the day's first resumed the session of
        // the API call's (TLS 1.3 tickets are spent once: connections that
        // start together cannot all resume one).
        EXPECT_EQ(counts.handshakes, counts.accepted);
        EXPECT_GE(counts.resumed, 1u);
      } else {
        EXPECT_EQ(counts.handshakes, 0u);
      }
    } else {
      ASSERT_FALSE(errors.empty()) << r.out;
      std::string want = c.error;
      want.replace(want.find("PORT"), 4, std::to_string(server->port()));
      EXPECT_EQ(errors[0], want);
    }
    if (c.exitCode == 1) {
      // The call refused: nothing of the day asked for, nothing written.
      EXPECT_EQ(server->requests().size(), 0u);
      EXPECT_TRUE(ListDir(work_.path()).empty());
    }
    if (c.redirectOneToPlainHttp) {
      // The file's bytes were never asked for in the clear; the rest came.
      EXPECT_TRUE(server_->requests().empty());
      EXPECT_EQ(ListDir(work_.path()), (std::vector<std::string>{"t_x"}));
      EXPECT_EQ(errors.back(), incomplete("2015-01-01 (1 of 24 files failed)"));
    }
  }
}

// The handshakes fit in the descriptors the transfers are given: the CA
// bundle is read once per set, not held per connection. Under a hard limit
// of 24 a day of 40 files, each held open a moment by a delay, comes whole.
TEST_F(Tls, ALowOpenFilesLimitHoldsOverTls) {
  const std::string day = "2015-01-01";
  const std::string whole = serveDay(day, 40);
  TempDir elsewhere;
  const std::string caFile = elsewhere.file("ca.pem");
  const auto tls = tlsServer({"127.0.0.1"}, caFile);
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "t_x_%02d_%02d.gz", i, i + 1);
    tls->SetFileDelay(name, 50);
  }
  std::vector<std::string> sh = {"/bin/sh", "-c", "ulimit -n 24 && exec \"$0\" \"$@\"",
                                 testing_support::CdnlogBinary(), "-host", tls->host(), "-port",
                                 std::to_string(tls->port()), "-cacert", caFile, "-domain", kDomain,
                                 "-date", day, "-id", kId, "-secret", kSecret};
  testing_support::RunOptions opts;
  opts.cwd = work_.path();
  opts.timeoutSeconds = 120;
  const auto r = testing_support::RunProcess(sh, opts);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(errorLines(r.out).empty()) << r.out;
  EXPECT_EQ(ReadFile(work("t_x")), whole);
  EXPECT_GE(tls->connections().handshakes, 2u);
}

}  // namespace
}  // namespace e2e
