// TLS for fakecloud: a throwaway certificate authority and a server
// certificate it signs, made in memory with OpenSSL, and the server context
// that serves with them (or with a certificate and key given as files).
// Nothing here is fit for anything but tests: the keys live a day and are
// never stored unless a caller writes them out.
//
// Thread-safety: the functions share nothing; a made context may serve any
// number of connections at once. Failure: an Error with OpenSSL's words.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace fakecloud {

// A CA's certificate, and a server certificate with its key, all PEM.
struct Pki {
  std::string caCert;
  std::string cert;
  std::string key;
};

// Makes a CA and a certificate it signs for `names`: each an address
// (127.0.0.1, ::1) or a host name, all in the certificate's subject
// alternative names. Valid from an hour ago for a day; EC P-256 keys.
cdnlog::MaybeError MakePki(const std::vector<std::string>& names, Pki& out);

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A server context with the PEM certificate chain and key given as text;
// it resumes sessions (TLS 1.3 tickets, TLS 1.2 session ids), so that a
// client that shares its sessions does not pay a full handshake again.
cdnlog::MaybeError MakeServerContext(const std::string& certChainPem, const std::string& keyPem,
                                     SslCtx& out);

}  // namespace fakecloud
