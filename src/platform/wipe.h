// Wiping secrets from memory: the key pair is overwritten where the run is
// done with it, so that no freed buffer, core file or later reuse of the
// memory holds it. The writes are ones the compiler may not drop as dead
// stores (OPENSSL_cleanse).
// Thread-safety: pure functions of their arguments. Failure: none.
#pragma once

#include <cstddef>
#include <string>

namespace cdnlog::platform {

// Overwrites `size` bytes at `data` with zeros.
void Wipe(void* data, size_t size);

// Overwrites every byte `s` holds, its whole capacity (what an earlier, longer
// value left there included), and empties it. Copies of the value made
// elsewhere are the caller's to wipe.
void Wipe(std::string& s);

}  // namespace cdnlog::platform
