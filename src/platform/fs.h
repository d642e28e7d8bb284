// Thin, RAII-owned file operations in the working directory: create afresh,
// open for reading, write everything, copy one file's content onto the end of
// another, rename, remove, and the lock that keeps two runs apart.
//
// Thread-safe (each call works on its own descriptors). Failures come back as
// errors in the "op name: reason" form, e.g. "open x.gz: permission denied".
#pragma once

#include <cstdint>
#include <functional>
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

// Creates `name` as a new, empty file (0666 less the umask). Whatever stands
// under the name first (a file, a symbolic link, a hard link to a file
// elsewhere, an empty directory) is removed, never followed or truncated: the
// new file is created with O_EXCL|O_NOFOLLOW, so that an entry planted after
// the removal makes the call fail instead of redirecting the write.
// With `readable`, the file is open for reading too.
MaybeError CreateFile(const std::string& name, File& out, bool readable = false);

// Opens `name` for reading.
MaybeError OpenForReading(const std::string& name, File& out);

// Writes all `size` bytes, going on after short writes; `name` is for the message.
MaybeError WriteAll(int fd, const char* data, size_t size, const std::string& name);

// Writes all `size` bytes at `offset`, going on after short writes.
MaybeError PwriteAll(int fd, const char* data, size_t size, uint64_t offset, const std::string& name);

// Appends `size` bytes of `in`, from `inOffset` on, to `out` (at its file
// offset); fails where `in` ends sooner.
MaybeError CopyRange(int in, uint64_t inOffset, uint64_t size, const std::string& inName, int out,
                     const std::string& outName);

// Appends everything that remains of `in` to `out`, in the kernel where it can
// (copy_file_range), with plain reads and writes where it can't.
MaybeError CopyAll(int in, const std::string& inName, int out, const std::string& outName);

// Renames `from` onto `to` in one step, replacing what stands under `to` (a
// symbolic link itself, never its target; an empty directory too).
MaybeError Rename(const std::string& from, const std::string& to);

// True if an entry named `name` exists; a symbolic link is not followed.
bool Exists(const std::string& name);

// Removes a file, a symbolic link itself, or an empty directory; failures are
// ignored, as no caller can act on them.
void RemoveQuietly(const std::string& name);

// An exclusive advisory lock (flock) on the working directory itself, held
// while the object lives and released by the kernel when the process ends,
// however it ends. No file is created for it.
class DirectoryLock {
 public:
  // Takes the lock, calling `onWait` once first if another holder makes it
  // wait. Fails where the directory cannot be opened or locked (an
  // unreadable directory; a file system without flock).
  MaybeError Acquire(const std::function<void()>& onWait);

 private:
  File dir_;
};

// The "op name: reason" message of a failed call on `name`, with the space
// kept even for an empty name ("open : no such file or directory").
Error PathError(const std::string& op, const std::string& name, int err);

}  // namespace cdnlog::platform
