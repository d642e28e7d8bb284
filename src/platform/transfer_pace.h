// How long a running hop may go without bytes, and how few it may bring:
// the stall and low-speed rules of a TransferSet (transfer_set.h).
//
// A hop's clocks start once its connection is up (new or reused), never
// while it waits for a turn or connects. From then on:
//   - a hop that receives no byte for the stall time has stalled;
//   - the low-speed windows follow one another from that moment, and each
//     must bring lowSpeedLimit bytes a second on average, head and body as
//     they come off the wire, or the hop is too slow. A server that sends a
//     byte now and then, never leaving a stall's silence, ends too.
// Either way the hop fails like a cut connection (and is tried again).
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

// What one hop has brought, as the clocks see it.
struct Pace {
  Clock::time_point lastByte;
  Clock::time_point windowStart;  // of the current low-speed window
  uint64_t windowBytes = 0;       // received in it

  void Start(Clock::time_point now) {
    lastByte = windowStart = now;
    windowBytes = 0;
  }
  void Arrived(uint64_t n, Clock::time_point now) {
    lastByte = now;
    windowBytes += n;
  }
};

class PaceRule {
 public:
  // lowSpeedLimit 0 (or a window of 0): no low-speed rule.
  PaceRule(std::chrono::milliseconds stallTime, uint64_t lowSpeedLimit,
           std::chrono::milliseconds lowSpeedTime)
      : stallTime_(stallTime), lowSpeedLimit_(lowSpeedLimit), lowSpeedTime_(lowSpeedTime) {}

  // Why the hop must end now ("stalled: nothing received for 120 s", "too
  // slow: 812 bytes in 120 s"), or nothing. A window that brought enough
  // ends here, and the next one starts.
  std::optional<std::string> Judge(Pace& pace, Clock::time_point now) const;

  // When Judge may next have something to say of a started hop.
  Clock::time_point NextDeadline(const Pace& pace) const;

 private:
  bool lowSpeedOn() const { return lowSpeedLimit_ > 0 && lowSpeedTime_.count() > 0; }
  // What a low-speed window must bring.
  uint64_t lowSpeedBytes() const {
    return lowSpeedLimit_ * static_cast<uint64_t>(lowSpeedTime_.count()) / 1000;
  }

  std::chrono::milliseconds stallTime_;
  uint64_t lowSpeedLimit_;
  std::chrono::milliseconds lowSpeedTime_;
};

}  // namespace cdnlog::platform::transfer
