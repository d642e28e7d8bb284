// How long a running hop may go without bytes, and how few it may bring:
// the stall and low-speed rules of a TransferSet (transfer_set.h).
//
// A hop's clocks start once its connection is up (new or reused), never
// while it waits for a turn or connects. From then on:
//   - a hop that receives no byte for the stall time has stalled;
//   - the low-speed windows follow one another from that moment. A window
//     in which the hop brought lowSpeedLimit bytes a second on average, head
//     and body as they come off the wire, is good. One that brought less is
//     judged against the link the set's transfers share: the hop is too slow
//     when the whole set brought less than that much too (the link, or every
//     server, is too slow), or when the hop got less than an eighth of an
//     even share of what the set brought meanwhile (a server stuck beside
//     others that work). A server that sends a byte now and then, never
//     leaving a stall's silence, ends too.
// Either way the hop fails like a cut connection (and is tried again).
//
// Why against the link: a day's transfers share one link. Sixty-four files
// through a link of 8 KiB/s get 128 bytes a second each, every byte of them
// arriving; a floor for each transfer alone failed them all. An even share
// is counted as the bytes come: bytes that arrive while n hops run give each
// of them 1/n (LinkMeter), so hops that come and go through a window are
// each owed what they could have had while they ran. An eighth of that is
// far below what TCP's unequal sharing of a link gives any flow, and far
// above what a stuck server sends.
//
// Thread-safety: plain values, used on the loop's thread. Failure: none; a
// verdict is a reason text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace cdnlog::platform::transfer {

using Clock = std::chrono::steady_clock;

// "120 s", or "500 ms" for a time that is no whole number of seconds.
std::string DurationText(std::chrono::milliseconds d);

// What a set's running hops have brought together: every byte, and the even
// share each hop was owed of them. The loop says how many hops run; the hops
// count their bytes in as they arrive.
class LinkMeter {
 public:
  // `n` hops run now (their connections up); never less than one counts.
  void SetRunning(int n) { running_ = n < 1 ? 1 : n; }
  void Arrived(uint64_t n) {
    total_ += n;
    share_ += static_cast<double>(n) / running_;
  }
  uint64_t total() const { return total_; }
  double share() const { return share_; }

 private:
  uint64_t total_ = 0;
  double share_ = 0;
  int running_ = 1;
};

// What one hop has brought, as the clocks see it.
struct Pace {
  Clock::time_point lastByte;
  Clock::time_point windowStart;  // of the current low-speed window
  uint64_t windowBytes = 0;       // received in it
  // The set's meter, where the hop runs beside others (none: the hop is
  // judged alone, as the only transfer on its link), and where it stood
  // when the window began.
  LinkMeter* link = nullptr;
  uint64_t linkTotalAtStart = 0;
  double linkShareAtStart = 0;

  void Start(Clock::time_point now) {
    lastByte = now;
    StartWindow(now);
  }
  void StartWindow(Clock::time_point now) {
    windowStart = now;
    windowBytes = 0;
    if (link) {
      linkTotalAtStart = link->total();
      linkShareAtStart = link->share();
    }
  }
  void Arrived(uint64_t n, Clock::time_point now) {
    lastByte = now;
    windowBytes += n;
    if (link) link->Arrived(n);
  }
};

class PaceRule {
 public:
  // A hop is starved when it got less than 1/kShareFraction of its even share.
  static constexpr uint64_t kShareFraction = 8;

  // lowSpeedLimit 0 (or a window of 0): no low-speed rule.
  PaceRule(std::chrono::milliseconds stallTime, uint64_t lowSpeedLimit,
           std::chrono::milliseconds lowSpeedTime)
      : stallTime_(stallTime), lowSpeedLimit_(lowSpeedLimit), lowSpeedTime_(lowSpeedTime) {}

  // Why the hop must end now ("stalled: nothing received for 120 s", "too
  // slow: 812 bytes in 120 s"), or nothing. A window that passed ends here,
  // and the next one starts.
  std::optional<std::string> Judge(Pace& pace, Clock::time_point now) const;

  // When Judge may next have something to say of a started hop.
  Clock::time_point NextDeadline(const Pace& pace) const;

 private:
  bool lowSpeedOn() const { return lowSpeedLimit_ > 0 && lowSpeedTime_.count() > 0; }
  // What a low-speed window must bring.
  uint64_t lowSpeedBytes() const {
    return lowSpeedLimit_ * static_cast<uint64_t>(lowSpeedTime_.count()) / 1000;
  }
  // Whether a window that brought the hop too little fails it.
  bool tooSlow(const Pace& pace) const;

  std::chrono::milliseconds stallTime_;
  uint64_t lowSpeedLimit_;
  std::chrono::milliseconds lowSpeedTime_;
};

}  // namespace cdnlog::platform::transfer
