#include "exit.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace cdnlog {

namespace {

std::vector<std::function<void(int)>>& steps() {
  static std::vector<std::function<void(int)>> registered;
  return registered;
}

}  // namespace

void AtFatalExit(std::function<void(int status)> step) { steps().push_back(std::move(step)); }

void FatalExit(int status) {
  auto& registered = steps();
  for (auto it = registered.rbegin(); it != registered.rend(); ++it) {
    try {
      (*it)(status);
    } catch (...) {
    }
  }
  std::_Exit(status);
}

}  // namespace cdnlog
