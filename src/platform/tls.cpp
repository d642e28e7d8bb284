#include "platform/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>

#include "platform/fs.h"

namespace cdnlog::platform {

namespace {

// libcurl takes a lock around each use of the data it shares between
// handles; one mutex per kind of data.
std::array<std::mutex, CURL_LOCK_DATA_LAST> gShareLocks;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
  gShareLocks[static_cast<size_t>(data) % gShareLocks.size()].lock();
}

void unlockShare(CURL*, curl_lock_data data, void*) {
  gShareLocks[static_cast<size_t>(data) % gShareLocks.size()].unlock();
}

CURLSH* makeSessionShare() {
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    curl_share_cleanup(share);
    return nullptr;
  }
  return share;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

MaybeError CheckCaFile(const std::string& path) {
  int fd = -1;
  int openErrno = 0;
  if (MaybeError err = OpenRegularFile(path, fd, openErrno)) return err;
  // The first certificate is enough to know the file is a bundle; PEM
  // reading skips text and other objects before it, line by line, so a
  // large file that holds none costs no memory.
  const std::unique_ptr<BIO, BioDeleter> bio(BIO_new_fd(fd, BIO_CLOSE));
  if (!bio) {
    ::close(fd);
    return Error(path + " holds no PEM certificate");
  }
  const std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert) return Error(path + " holds no PEM certificate");
  return std::nullopt;
}

CURLSH* TlsSessionShare() {
  static CURLSH* const share = makeSessionShare();
  return share;
}

}  // namespace cdnlog::platform
