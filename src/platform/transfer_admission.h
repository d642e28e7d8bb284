// Which transfers of a TransferSet (transfer_set.h) may run, and when:
// the descriptor budget, the window of bytes in flight, and the gate each
// host's first connection holds the others behind.
//
// Descriptors. The cap on transfers at once is what the open-files limit
// leaves, at Run: each running transfer holds a socket and a file (its
// sink's); idle connections kept for reuse are within the cap (libcurl's
// total-connection bound is the cap); each lookup holds its socket pair and
// the resolver's own socket or file; the caller reserves what it opens
// meanwhile (reservedDescriptors).
//
// The window. When the caller sets one, another transfer starts only while
// the bytes still to come of those running leave room for its own, so that
// transfers that share a link end about in the order added; at least two
// run at any time. The loop may widen it by what the set brings in one
// first-byte latency (TransferSettings::windowCoversLatency).
//
// Name lookups. libcurl's threaded resolver (Debian's libcurl has no c-ares)
// runs each lookup on a thread of its own with a socket pair of its own, and
// libcurl keeps an address for 60 s only; after that every new connection
// looks its host up again. So:
//
//   - The first hop to a host (or proxy) not yet connected to (the probe)
//     runs alone until it has connected: the multi handle then knows the
//     host's address, and the others find it there. Without that, a day's
//     first 64 transfers to a named host would each start a lookup. Over
//     TLS it runs alone until its reply head: its TLS session is then in the
//     cache every transfer shares (TLS 1.3 hands its ticket over after the
//     handshake), and the others resume it instead of each making a full
//     handshake. A TLS 1.3 ticket is spent once, so of the hops that start
//     together only some resume, each with the ticket the last one brought.
//   - Of those probes, at most the lookup cap to named hosts run at once (a
//     host given as an address needs no lookup); the others wait their turn
//     in the order they came. So at most that many resolver threads run.
//   - Addresses are kept for the whole Run (CURLOPT_DNS_CACHE_TIMEOUT -1,
//     set by the loop): a set lives for one day's transfers, and a lookup a
//     minute for each connection is what the bound is against.
//   - A probe whose lookup fails ends the hops waiting behind it with the
//     same failure (each tried again on its own schedule): libcurl does not
//     keep a failed lookup, and each would look the name up again. One that
//     connects, or fails after its lookup, lets them all go.
//
// A lookup that outlives the connect limit fails its hop, but libcurl
// cannot stop its thread: that one runs on until the system's resolver
// gives up, beside the lookup that takes its turn.
//
// Thread-safety: used on the loop's thread only. Failure: none; a budget
// that cannot be read leaves the caps as asked.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/transfer_slot.h"

namespace cdnlog::platform::transfer {

struct Caps {
  int transfers = 1;
  int lookups = 1;
};

// The transfers and lookups wanted at once, or fewer when the open-files
// limit leaves no room for them beside `reserved` descriptors; never below
// one of each. Lookups take at most half of what is spare.
Caps DescriptorCaps(int transfers, int lookups, int reserved);

// Whether a transfer whose body is `expected` bytes (0: not known) may
// start beside the `running` ones in `slots`, in a window of `windowBytes`
// still to come (0: no window).
bool WindowAllows(uint64_t windowBytes, int running, uint64_t expected,
                  const std::vector<std::unique_ptr<Slot>>& slots);

// Whether the hop failed in its name lookup (libcurl keeps no note of it).
bool LookupFailed(CURL* curl, CURLcode code);

// The hosts' gates and the turns to look a name up.
class HostGates {
 public:
  void SetLookupCap(int cap) { lookupCap_ = cap; }

  // The slot's hop, whose URL and proxy are set, asks to go on the multi
  // handle: true when it may now; false when it waits behind its host's
  // probe or for a turn to look the host up (it is then released later).
  // Sets slot.gateKey, slot.probe and slot.lookup.
  bool Admit(Slot& slot);

  // The probe has connected: the hops waiting behind it are released.
  void Opened(Slot& slot);

  // The probe ended before it connected. After a failed lookup, the hops
  // waiting behind it are returned, to end with the same failure; otherwise
  // (its lookup done) they are released as through an open gate.
  std::vector<Slot*> ProbeFailed(Slot& slot, bool lookupFailed);

  // The hops released since the last call, to go on the multi handle.
  std::vector<Slot*> TakeReleased() { return std::exchange(released_, {}); }
  bool HasReleased() const { return !released_.empty(); }

 private:
  struct Gate {
    bool open = false;
    bool probing = false;
    bool needsLookup = true;
    std::vector<Slot*> waiting;
  };

  // Gives the slot's lookup turn, if it holds one, to the next probe waiting.
  void endLookup(Slot& slot);

  std::unordered_map<std::string, Gate> gates_;
  std::deque<Slot*> lookupQueue_;  // probes waiting for a turn to look their host up
  int lookups_ = 0;                // probes with a turn
  int lookupCap_ = 1;
  std::vector<Slot*> released_;
};

}  // namespace cdnlog::platform::transfer
