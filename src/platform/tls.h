// TLS as settings of the tool's GETs, not as a code path of its own: the CA
// bundle a run may be given in place of the system's (checked before any
// request), and the cache of TLS sessions that every transfer of the process
// shares, so that the connections of a day to one host resume the session of
// the first instead of each paying a full handshake. The transfer loop sets
// them on its handles (transfer_set.cpp); certificates are always verified,
// chain and host name, by libcurl's defaults, which nothing here turns off.
//
// Thread-safety: CheckCaFile may run on any thread. TlsSessionShare hands out
// one share for the whole process, with its own locks: any number of
// transfer sets on any threads may use it at once. Failure: CheckCaFile
// returns why a bundle cannot serve; the share is null when libcurl cannot
// make one (the transfers then go on without resuming sessions).
#pragma once

#include <curl/curl.h>

#include <string>

#include "error.h"

namespace cdnlog::platform {

// Whether the file `path` can serve as the only CA bundle of a run: a
// regular file that can be read and holds at least one PEM certificate.
// Read without blocking (a FIFO cannot hold the run). Otherwise one of
//   open FILE: no such file or directory
//   FILE is not a regular file
//   FILE holds no PEM certificate
MaybeError CheckCaFile(const std::string& path);

// The process's one cache of TLS sessions, for CURLOPT_SHARE; null when it
// cannot be made. Made on the first call, which must follow HttpGlobalInit;
// never freed (a handle may use it until the process ends).
CURLSH* TlsSessionShare();

}  // namespace cdnlog::platform
