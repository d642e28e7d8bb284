#include "error.h"

#include <cctype>
#include <cstring>

namespace cdnlog {

Error SystemError(const std::string& op, const std::string& name, int err) {
  std::string reason = std::strerror(err);
  // strerror capitalises its text; inside a longer message it reads better
  // in lower case, as the rest of the tool's messages are.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string msg = op;
  if (!name.empty()) msg += " " + name;
  msg += ": " + reason;
  return Error(std::move(msg));
}

}  // namespace cdnlog
