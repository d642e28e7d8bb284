// The words a reply's status is written with in log lines: the code and its
// standard reason phrase ("404 Not Found"), never the phrase the server sent,
// which is text from outside. Pure: safe on any thread.
#pragma once

#include <string>

namespace cdnlog::platform {

// "404 Not Found", "503 Service Unavailable"; the bare code ("599") for a
// status without a standard phrase.
std::string HttpStatusText(int status);

// True for a final status in 200..299.
inline bool IsSuccessStatus(int status) { return status >= 200 && status <= 299; }

}  // namespace cdnlog::platform
