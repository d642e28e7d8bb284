// Thin, RAII-owned file operations in the working directory: create afresh,
// open for reading, write everything, copy one file's content onto the end of
// another, give a file the access of the one it replaces, rename, remove, and
// the lock that keeps two runs apart.
//
// Thread-safe (each call works on its own descriptors). Failures come back as
// errors in the "op name: reason" form, e.g. "open x.gz: permission denied".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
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

// Creates `name` as a new, empty file (`mode`, 0666 by default, less the
// umask). Whatever stands under the name first (a file, a symbolic link, a
// hard link to a file elsewhere, an empty directory) is removed, never
// followed or truncated: the new file is created with O_EXCL|O_NOFOLLOW, so
// that an entry planted after the removal makes the call fail instead of
// redirecting the write. With `readable`, the file is open for reading too.
MaybeError CreateFile(const std::string& name, File& out, bool readable = false,
                      mode_t mode = 0666);

// Opens `name` for reading.
MaybeError OpenForReading(const std::string& name, File& out);

// Which file an open descriptor or an entry is: its device and inode. A name
// can be taken away and given to another file at any moment by whoever may
// write the directory; the identity recorded when the run created a file is
// how the run knows the file under a name later is still its own.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
// The identity of the open file `fd`.
MaybeError IdOf(int fd, const std::string& name, FileId& id);

// Opens `name`, a file this run created with identity `id`, for reading:
// without following a link, without blocking on a FIFO, and only when it is
// a regular file with that very identity. Anything else, nothing under the
// name included, is the error "NAME was replaced while the run worked;
// nothing read from it" (`shown` is the NAME of the message); an open that
// fails for another reason (too many open files) gives its own error.
MaybeError OpenOwnForReading(const std::string& name, const FileId& id, const std::string& shown,
                             File& out);

// Whether the entry `name` (not followed) is the file with identity `id`.
bool IsOwn(const std::string& name, const FileId& id);

// Removes `name` only when it is still the file with identity `id`: a name
// that now stands for another file (a link planted in its place, a file
// moved there) is left alone. Failures are ignored.
void RemoveOwnQuietly(const std::string& name, const FileId& id);

// Renames `from` onto `to` (as Rename) only when `from` is still the file
// with identity `id`; otherwise the error "FROM was replaced while the run
// worked; nothing read from it" and nothing is renamed.
MaybeError RenameOwn(const std::string& from, const FileId& id, const std::string& to);

// Creates a file of the working directory's file system that has no name
// (O_TMPFILE; where the file system has no such thing, a file created under a
// fresh hidden name and unlinked at once), open for reading and writing,
// mode 0600. It goes when its descriptor is closed, however the process ends.
MaybeError CreateAnonymousFile(File& out);

// Writes all `size` bytes, going on after short writes; `name` is for the message.
MaybeError WriteAll(int fd, const char* data, size_t size, const std::string& name);

// Writes all `size` bytes at `offset`, going on after short writes.
MaybeError PwriteAll(int fd, const char* data, size_t size, uint64_t offset, const std::string& name);

// Which end of a failed copy was at fault: reading `in` or writing `out`.
enum class CopyEnd { kRead, kWrite };

// Appends `size` bytes of `in`, from `inOffset` on, to `out` (at its file
// offset); fails where `in` ends sooner. On failure, `failedEnd` (if given)
// says which end failed.
MaybeError CopyRange(int in, uint64_t inOffset, uint64_t size, const std::string& inName, int out,
                     const std::string& outName, CopyEnd* failedEnd = nullptr);

// Appends everything that remains of `in` to `out`, in the kernel where it can
// (copy_file_range), with plain reads and writes where it can't. On failure,
// `failedEnd` (if given) says which end failed.
MaybeError CopyAll(int in, const std::string& inName, int out, const std::string& outName,
                   CopyEnd* failedEnd = nullptr);

// Cuts the open file `fd` back to `size` bytes and puts its offset there.
MaybeError TruncateTo(int fd, uint64_t size, const std::string& name);

// What lstat says of an entry: none when nothing stands under the name.
struct Entry {
  bool regular = false;  // a regular file (not a link, a directory, ...)
  uint64_t size = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<Entry> StatEntry(const std::string& name);

// Gives the open file `fd`, which is to be renamed onto a name where
// `replaced` stands, the access of that file, so that the rename never lets
// more users read it than before: its read and write bits (execute and
// special bits are never carried over); when the process runs as root, its
// owner and group too. Otherwise its group where the process may set it,
// and no group bits where it may not. Where no regular file is replaced, the
// mode of a new file: 0666 less the umask.
MaybeError MatchAccess(int fd, const std::string& name, const std::optional<Entry>& replaced);

// Renames `from` onto `to` in one step, replacing what stands under `to` (a
// symbolic link itself, never its target; an empty directory too).
MaybeError Rename(const std::string& from, const std::string& to);

// True if an entry named `name` exists; a symbolic link is not followed.
bool Exists(const std::string& name);

// Removes a file, a symbolic link itself, or an empty directory; failures are
// ignored, as no caller can act on them.
void RemoveQuietly(const std::string& name);

// RemoveQuietly for each of `names`, entries of the working directory, most
// of which are usually not there: the directory is read once and only the
// names that stand in it are removed, in place of one failing removal per
// name. Where the directory cannot be read whole, every name is removed.
void RemoveQuietlyAll(const std::vector<std::string>& names);

// An exclusive advisory lock (flock) on the working directory itself, held
// while the object lives and released by the kernel when the process ends,
// however it ends. No file is created for it.
class DirectoryLock {
 public:
  // Takes the lock, calling `onWait` once first if another holder makes it
  // wait. Fails where the directory cannot be opened or locked (an
  // unreadable directory; a file system without flock), and, without the
  // lock, when `stopFd` (platform/stop.h; -1: none) becomes readable while
  // it waits: "stopped while waiting for the lock".
  MaybeError Acquire(const std::function<void()>& onWait, int stopFd = -1);

 private:
  File dir_;
};

// Opens `path` for reading, following links, without blocking (a FIFO
// without a writer cannot hold the caller), and checks that it is a regular
// file: into `fd`, which the caller closes. Otherwise one of "open PATH:
// REASON", "stat PATH: REASON" or "PATH is not a regular file" (a socket
// too, which cannot be opened at all), with the open's errno in `openErrno`
// when the open failed (ENOENT: there is nothing under `path`).
MaybeError OpenRegularFile(const std::string& path, int& fd, int& openErrno);

// The "op name: reason" message of a failed call on `name`, with the space
// kept even for an empty name ("open : no such file or directory").
Error PathError(const std::string& op, const std::string& name, int err);

}  // namespace cdnlog::platform
