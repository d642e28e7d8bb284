/*
 * Builds throwaway TLS credentials in memory and turns PEM text into an OpenSSL server context.
 * MakePki generates two P-256 keys, has makeCert build the self-signed CA and then the server
 * certificate, which takes its issuer name and key identifier from that CA, and exports the
 * results as PEM. MakeServerContext parses such PEM text and loads the certificate before the key,
 * since the key is checked against it. The two share no state beyond OpenSSL's per-thread error
 * queue, which sslError reads and empties.
 */
#include "fakecloud/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>

namespace fakecloud {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

// OpenSSL's last error, in its own words, led by what failed.
cdnlog::Error sslError(const std::string& what) {
  std::string text = what;
  // Takes the oldest queued entry, the one nearest the cause when OpenSSL stacked several. With an
  // empty queue the message is just `what`.
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // Drops the remaining entries, so that a later failure on this thread does not report them.
  ERR_clear_error();
  return cdnlog::Error("fakecloud: " + text);
}

// `value` is OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies the
// certificates that "hash" and "keyid" are computed from, so the subject's key must already be
// set, and the issuer must already carry its own key identifier.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `subject`'s key, signed by `issuerKey` (itself when no
// issuer is given), with the extensions listed.
Cert makeCert(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
              const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  uint64_t serial = 0;
  // A random serial tells certificates of separate runs apart, although each run's CA has the same
  // name.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) return nullptr;
  serial >>= 1;  // positive
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version 2 encodes X.509 v3, which extensions require. `name` points into the certificate, so
  // adding the CN edits it in place; that must come before the issuer name is copied, or a
  // self-signed certificate would get an empty issuer.
  if (X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), subjectKey) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1) {
    return nullptr;
  }
  for (const auto& [nid, value] : extensions) {
    if (!addExtension(cert.get(), issuer ? issuer : cert.get(), nid, value)) return nullptr;
  }
  // Signing comes last because the signature covers everything set above. X509_sign returns the
  // signature's length, or 0 on failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool toPem(X509* cert, std::string& out) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return false;
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the bytes are copied before the BIO is freed.
  out.assign(data, static_cast<size_t>(n));
  return true;
}

bool toPem(EVP_PKEY* key, std::string& out) {
  Bio bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return false;
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  out.assign(data, static_cast<size_t>(n));
  return true;
}

// "IP:127.0.0.1,DNS:localhost": each name as an address or a host name.
std::string subjectAltNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    unsigned char addr[16];
    // inet_pton serves only as a test here; the parsed address is discarded. "::1" becomes
    // "IP:::1", where just the first colon is the separator.
    const bool ip = inet_pton(AF_INET, n.c_str(), addr) == 1 || inet_pton(AF_INET6, n.c_str(), addr) == 1;
    if (!out.empty()) out += ',';
    out += (ip ? "IP:" : "DNS:") + n;
  }
  return out;
}

}  // namespace

// The first name also becomes the common name, hence the check for an empty list. `out` stays
// untouched until both certificates exist.
cdnlog::MaybeError MakePki(const std::vector<std::string>& names, Pki& out) {
  if (names.empty()) return cdnlog::Error("fakecloud: a certificate needs a name");
  const Pkey caKey(EVP_EC_gen("P-256"));
  const Pkey key(EVP_EC_gen("P-256"));
  if (!caKey || !key) return sslError("cannot make a key");
  const Cert ca = makeCert(caKey.get(), "fakecloud throwaway CA", nullptr, caKey.get(),
                           {{NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_key_usage, "critical,keyCertSign,cRLSign"},
                            {NID_subject_key_identifier, "hash"}});
  if (!ca) return sslError("cannot make the CA's certificate");
  const Cert cert = makeCert(key.get(), names.front(), ca.get(), caKey.get(),
                             {{NID_basic_constraints, "critical,CA:FALSE"},
                              {NID_key_usage, "critical,digitalSignature"},
                              {NID_ext_key_usage, "serverAuth"},
                              {NID_subject_key_identifier, "hash"},
                              {NID_authority_key_identifier, "keyid"},
                              {NID_subject_alt_name, subjectAltNames(names)}});
  if (!cert) return sslError("cannot make the server's certificate");
  if (!toPem(ca.get(), out.caCert) || !toPem(cert.get(), out.cert) || !toPem(key.get(), out.key)) {
    return sslError("cannot write PEM");
  }
  return std::nullopt;
}

cdnlog::MaybeError MakeServerContext(const std::string& certChainPem, const std::string& keyPem,
                                     SslCtx& out) {
  SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return sslError("cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Writes may take part of a buffer, and come again with the rest from
  // another place; a client that leaves without close_notify has simply
  // closed.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The id is 9 bytes: sizeof counts the terminating NUL, 10 - 1.
  static constexpr unsigned char kSessionContext[] = "fakecloud";
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);

  // The BIO reads the caller's string in place, without copying it.
  Bio certs(BIO_new_mem_buf(certChainPem.data(), static_cast<int>(certChainPem.size())));
  if (!certs) return sslError("cannot read the certificate");
  // The first certificate must be the server's own. The context takes its own reference, so `leaf`
  // may be freed on return.
  const Cert leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
    return sslError("cannot use the certificate");
  }
  // The rest of the chain, if any, goes out after it.
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    // On success the context owns `extra`; it is freed here only when the call fails.
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      return sslError("cannot use the certificate chain");
    }
  }
  // Reading past the last certificate queues an error, which sslError would otherwise report if
  // the key failed.
  ERR_clear_error();  // the end of the chain
  Bio keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  const Pkey key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return sslError("cannot use the key");
  }
  // `out` is replaced only here, so a failed call leaves the caller's context as it was.
  out = std::move(ctx);
  return std::nullopt;
}

}  // namespace fakecloud
