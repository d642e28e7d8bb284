// The run's fatal exit. A failure that ends the process at once (status 1)
// still leaves the terminal clean and writes what it owes its operator first:
// steps registered here run, last registered first, on the thread that calls
// FatalExit, and then the process ends with std::_Exit (no destructors, no
// atexit handlers: other threads may still run). Each step is told the
// status and the message of the failure's [ERROR] line ("" when none).
// Thread-safety: register steps on the main thread before any other thread
// starts; FatalExit may then be called from any one thread.
#pragma once

#include <functional>
#include <string>

namespace cdnlog {

void AtFatalExit(std::function<void(int status, const std::string& why)> step);

[[noreturn]] void FatalExit(int status, const std::string& why = "");

}  // namespace cdnlog
