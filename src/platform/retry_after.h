// Reads a reply's Retry-After: a number of seconds ("120") or an HTTP date
// ("Sun, 06 Nov 1994 08:49:37 GMT", and the obsolete "Sunday, 06-Nov-94
// 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994" forms that HTTP still asks
// clients to read). Strict: anything else is no value. Pure: safe on any
// thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace cdnlog::platform {

// How long `value` asks to wait, counted from `now`: the seconds it gives
// (a number too large for the clock reads as the longest wait it can hold),
// or the time until the date it gives. Nothing for a date that is not after
// `now`, and for a value that is neither form.
std::optional<std::chrono::milliseconds> RetryAfterWait(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

}  // namespace cdnlog::platform
