#include "platform/transfer_admission.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "platform/http.h"

namespace cdnlog::platform::transfer {

namespace {

// A running transfer holds a socket and, through its sink, a file. The
// connection cache holds no more connections than the cap, so idle ones do
// not add to that.
constexpr long kDescriptorsPerTransfer = 2;
// A lookup on libcurl's threaded resolver holds a socket pair, and the
// system's resolver a socket or a file (/etc/hosts) while it asks.
constexpr long kDescriptorsPerLookup = 3;
// Descriptors left to what opens one for a moment on the loop's thread
// (a CA file for a TLS handshake, the directory Run counts descriptors in).
constexpr long kDescriptorMargin = 8;

// Descriptors open in this process.
long openDescriptors(long limit) {
  if (DIR* d = opendir("/proc/self/fd")) {
    long n = 0;
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory's own
  }
  long n = 0;
  for (long fd = 0; fd < std::min(limit, 65536L); ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) != -1) ++n;
  }
  return n;
}

// Whether a connection to the gate's host starts with a name lookup: not for
// a host given as an address. `gateKey` is an origin ("http://h:80") or
// "proxy " and the proxy's URL.
bool needsLookup(const std::string& gateKey) {
  std::string origin = gateKey;
  if (origin.starts_with("proxy ")) {
    origin = OriginOf(origin.substr(6));
    if (origin.empty()) return true;
  }
  const size_t start = origin.find("://");
  const size_t colon = origin.rfind(':');
  if (start == std::string::npos || colon <= start + 3) return true;
  const std::string host = origin.substr(start + 3, colon - start - 3);
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) != 1 && inet_pton(AF_INET6, host.c_str(), addr) != 1;
}

}  // namespace

Caps DescriptorCaps(int transfers, int lookups, int reserved) {
  Caps caps{std::max(transfers, 1), std::max(lookups, 1)};
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return caps;
  const long limit = static_cast<long>(std::min<rlim_t>(rl.rlim_cur, 1L << 30));
  const long spare =
      limit - openDescriptors(limit) - kDescriptorMargin - std::max(reserved, 0);
  caps.lookups = static_cast<int>(
      std::clamp(spare / 2 / kDescriptorsPerLookup, 1L, long{caps.lookups}));
  caps.transfers = static_cast<int>(std::clamp(
      (spare - caps.lookups * kDescriptorsPerLookup) / kDescriptorsPerTransfer, 1L,
      long{caps.transfers}));
  return caps;
}

bool WindowAllows(uint64_t windowBytes, int running, uint64_t expected,
                  const std::vector<std::unique_ptr<Slot>>& slots) {
  if (windowBytes == 0 || running < 2) return true;
  uint64_t toCome = expected;
  for (const auto& s : slots) {
    if (!s->entry) continue;
    const uint64_t its = s->entry->options.expected;
    toCome += its > s->hop.delivered ? its - s->hop.delivered : 0;
  }
  return toCome <= windowBytes;
}

bool LookupFailed(CURL* curl, CURLcode code) {
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) return true;
  curl_off_t lookupTime = 0;
  return code == CURLE_OPERATION_TIMEDOUT &&
         curl_easy_getinfo(curl, CURLINFO_NAMELOOKUP_TIME_T, &lookupTime) == CURLE_OK &&
         lookupTime == 0;
}

bool HostGates::Admit(Slot& slot) {
  slot.probe = false;
  slot.gateKey = slot.proxy.empty() ? OriginOf(slot.current) : "proxy " + slot.proxy;
  if (slot.gateKey.empty()) return true;
  auto [it, first] = gates_.try_emplace(slot.gateKey);
  Gate& gate = it->second;
  if (first) gate.needsLookup = needsLookup(slot.gateKey);
  if (gate.open) return true;
  if (gate.probing) {
    gate.waiting.push_back(&slot);
    return false;
  }
  gate.probing = true;
  slot.probe = true;
  if (gate.needsLookup) {
    if (lookups_ >= lookupCap_) {
      lookupQueue_.push_back(&slot);
      return false;
    }
    ++lookups_;
    slot.lookup = true;
  }
  return true;
}

void HostGates::Opened(Slot& slot) {
  slot.probe = false;
  endLookup(slot);
  Gate& gate = gates_[slot.gateKey];
  gate.open = true;
  gate.probing = false;
  for (Slot* s : std::exchange(gate.waiting, {})) released_.push_back(s);
}

std::vector<Slot*> HostGates::ProbeFailed(Slot& slot, bool lookupFailed) {
  slot.probe = false;
  endLookup(slot);
  Gate& gate = gates_[slot.gateKey];
  gate.probing = false;
  if (lookupFailed) return std::exchange(gate.waiting, {});
  gate.open = true;
  for (Slot* s : std::exchange(gate.waiting, {})) released_.push_back(s);
  return {};
}

void HostGates::endLookup(Slot& slot) {
  if (!slot.lookup) return;
  slot.lookup = false;
  --lookups_;
  while (lookups_ < lookupCap_ && !lookupQueue_.empty()) {
    Slot* next = lookupQueue_.front();
    lookupQueue_.pop_front();
    ++lookups_;
    next->lookup = true;
    released_.push_back(next);
  }
}

}  // namespace cdnlog::platform::transfer
