// Thin, RAII-owned file operations in the working directory: create or
// truncate, open for reading, write everything, copy one file's content onto
// the end of another, remove.
//
// Thread-safe (each call works on its own descriptors). Failures come back as
// errors in the "op name: reason" form, e.g. "open x.gz: permission denied".
#pragma once

#include <string>
#include <utility>

#include "error.h"

namespace cdnlog::platform {

// An owned file descriptor, closed when the object goes away.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() { reset(); }
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // Closes the descriptor and reports a failed close (a late write error on
  // some file systems), naming `name`.
  MaybeError Close(const std::string& name);

 private:
  int fd_ = -1;
};

// Creates `name`, or truncates it if it exists; new files get 0666 less the
// umask. With `noFollow`, a symbolic link in place of `name` is refused
// instead of followed.
MaybeError CreateFile(const std::string& name, File& out, bool noFollow = false);

// Opens `name` for reading.
MaybeError OpenForReading(const std::string& name, File& out);

// Writes all `size` bytes, going on after short writes; `name` is for the message.
MaybeError WriteAll(int fd, const char* data, size_t size, const std::string& name);

// Appends everything that remains of `in` to `out`, in the kernel where it can
// (copy_file_range), with plain reads and writes where it can't.
MaybeError CopyAll(int in, const std::string& inName, int out, const std::string& outName);

// True if an entry named `name` exists; a symbolic link is not followed.
bool Exists(const std::string& name);

// Removes a file, a symbolic link itself, or an empty directory; failures are
// ignored, as no caller can act on them.
void RemoveQuietly(const std::string& name);

}  // namespace cdnlog::platform
