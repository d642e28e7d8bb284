// A listed file that did not reach its day file whole, and why. The steps of
// a day hand these up beside their [ERROR] lines, so that the run report
// (report_file.h) can name each failed file in the words its line used.
#pragma once

#include <string>

namespace cdnlog::cdnmanagement {

struct FileFailure {
  std::string file;    // the file's local name as listed (its download's name)
  std::string reason;  // the message of its [ERROR] line
  bool operator==(const FileFailure&) const = default;
};

}  // namespace cdnlog::cdnmanagement
