/*
 * Keeps the steps in one process-wide list that AtFatalExit appends to and FatalExit walks
 * backwards.
 */
#include "exit.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace cdnlog {

namespace {

std::vector<std::function<void(int, const std::string&)>>& steps() {
  static std::vector<std::function<void(int, const std::string&)>> registered;
  return registered;
}

}  // namespace

void AtFatalExit(std::function<void(int status, const std::string& why)> step) {
  steps().push_back(std::move(step));
}

void FatalExit(int status, const std::string& why) {
  auto& registered = steps();
  for (auto it = registered.rbegin(); it != registered.rend(); ++it) {
    // A step that throws is abandoned here, so those registered before it still run and the
    // process still ends with `status`.
    try {
      (*it)(status, why);
    } catch (...) {
    }
  }
  std::_Exit(status);
}

}  // namespace cdnlog
