/*
 * Judge tests silence first, then a low-speed window that has run out; NextDeadline derives the
 * next moment to ask from the same fields, so the two must change together.
 */
#include "platform/transfer_pace.h"

#include <algorithm>

namespace cdnlog::platform::transfer {

std::string DurationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                               : std::to_string(d.count()) + " ms";
}

bool PaceRule::tooSlow(const Pace& pace) const {
  if (pace.windowBytes >= lowSpeedBytes()) return false;
  if (!pace.link) return true;  // alone: its bytes are the link's
  // LinkMeter's sums never reset; the marks StartWindow took cut out this window's part.
  const uint64_t together = pace.link->total() - pace.linkTotalAtStart;
  if (together < lowSpeedBytes()) return true;
  const double share = pace.link->share() - pace.linkShareAtStart;
  // Of 8192 bytes over 64 running hops the share is 128: 16 bytes give 128, kept; 15 give 120,
  // cut.
  return static_cast<double>(pace.windowBytes * kShareFraction) < share;
}

std::optional<std::string> PaceRule::Judge(Pace& pace, Clock::time_point now) const {
  if (now - pace.lastByte >= stallTime_) {
    return "stalled: nothing received for " + DurationText(stallTime_);
  }
  if (lowSpeedOn() && now - pace.windowStart >= lowSpeedTime_) {
    if (tooSlow(pace)) {
      return "too slow: " + std::to_string(pace.windowBytes) + " bytes in " +
             DurationText(lowSpeedTime_);
    }
    // Without this restart NextDeadline would stay in the past.
    pace.StartWindow(now);
  }
  return std::nullopt;
}

Clock::time_point PaceRule::NextDeadline(const Pace& pace) const {
  Clock::time_point until = pace.lastByte + stallTime_;
  if (lowSpeedOn()) until = std::min(until, pace.windowStart + lowSpeedTime_);
  return until;
}

}  // namespace cdnlog::platform::transfer
