#include "platform/transfer_pace.h"

#include <algorithm>

namespace cdnlog::platform::transfer {

std::string DurationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                               : std::to_string(d.count()) + " ms";
}

std::optional<std::string> PaceRule::Judge(Pace& pace, Clock::time_point now) const {
  if (now - pace.lastByte >= stallTime_) {
    return "stalled: nothing received for " + DurationText(stallTime_);
  }
  if (lowSpeedOn() && now - pace.windowStart >= lowSpeedTime_) {
    if (pace.windowBytes < lowSpeedBytes()) {
      return "too slow: " + std::to_string(pace.windowBytes) + " bytes in " +
             DurationText(lowSpeedTime_);
    }
    pace.windowStart = now;
    pace.windowBytes = 0;
  }
  return std::nullopt;
}

Clock::time_point PaceRule::NextDeadline(const Pace& pace) const {
  Clock::time_point until = pace.lastByte + stallTime_;
  if (lowSpeedOn()) until = std::min(until, pace.windowStart + lowSpeedTime_);
  return until;
}

}  // namespace cdnlog::platform::transfer
