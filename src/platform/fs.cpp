#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>
#include <unordered_set>

namespace cdnlog::platform {

namespace {

// What a failed copy_file_range(2) means: a write error to report, or (with
// `fallBack` set) that plain reads and writes must do the rest, either
// because the kernel won't copy between these two files or because the error
// does not tell which end failed (EIO, EISDIR, ...): the plain calls do.
// EINTR is neither: try again.
MaybeError kernelCopyFailed(int err, const std::string& outName, bool& fallBack,
                            CopyEnd* failedEnd) {
  switch (err) {
    case EINTR:
      return std::nullopt;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      if (failedEnd) *failedEnd = CopyEnd::kWrite;
      return SystemError("write", outName, err);
    default:
      fallBack = true;
      return std::nullopt;
  }
}

MaybeError readFailed(const std::string& name, int err, CopyEnd* failedEnd) {
  if (failedEnd) *failedEnd = CopyEnd::kRead;
  return SystemError("read", name, err);
}

MaybeError writeFailed(MaybeError err, CopyEnd* failedEnd) {
  if (err && failedEnd) *failedEnd = CopyEnd::kWrite;
  return err;
}

// The process's umask, read without changing it where the kernel tells it
// (/proc/self/status, Linux 4.7 on); else by setting it and back, which is
// safe only while no other thread creates files.
mode_t processUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace

MaybeError OpenRegularFile(const std::string& path, int& fd, int& openErrno) {
  const Error notRegular(path + " is not a regular file");
  openErrno = 0;
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    openErrno = errno;
    struct stat st {};
    if (openErrno != ENOENT && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return notRegular;
    return SystemError("open", path, openErrno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    fd = -1;
    return SystemError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    fd = -1;
    return notRegular;
  }
  return std::nullopt;
}

Error PathError(const std::string& op, const std::string& name, int err) {
  Error e = SystemError(op, "", err);
  e.message.insert(op.size(), " " + name);
  return e;
}

void File::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

MaybeError File::Close(const std::string& name) {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return SystemError("close", name, errno);
  return std::nullopt;
}

MaybeError CreateFile(const std::string& name, File& out, bool readable, mode_t mode) {
  // Opening an existing name would write through a link planted under it, to
  // a file anywhere on the system. So the open insists on a new file; where
  // an entry stands, the entry itself is removed and the open tried once
  // more: if something was put back in between, it fails.
  const int flags = (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(name.c_str(), flags, mode);
  if (fd < 0 && errno == EEXIST) {
    RemoveQuietly(name);
    fd = ::open(name.c_str(), flags, mode);
  }
  if (fd < 0) return PathError("open", name, errno);
  out = File(fd);
  return std::nullopt;
}

MaybeError OpenForReading(const std::string& name, File& out) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", name, errno);
  out = File(fd);
  return std::nullopt;
}

MaybeError IdOf(int fd, const std::string& name, FileId& id) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SystemError("stat", name, errno);
  id = FileId{st.st_dev, st.st_ino};
  return std::nullopt;
}

namespace {

Error replacedError(const std::string& shown) {
  return Error(shown + " was replaced while the run worked; nothing read from it");
}

}  // namespace

MaybeError OpenOwnForReading(const std::string& name, const FileId& id, const std::string& shown,
                             File& out) {
  // O_NONBLOCK: a FIFO planted under the name must not hold the run; it is
  // refused below as any other file that is not ours.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == ENOENT) return replacedError(shown);
    return PathError("open", name, errno);
  }
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return SystemError("stat", name, errno);
  if (!S_ISREG(st.st_mode) || FileId{st.st_dev, st.st_ino} != id) return replacedError(shown);
  // The flag stays: reads of a regular file ignore it, and clearing it would
  // cost two more system calls for each file of a day.
  out = std::move(file);
  return std::nullopt;
}

bool IsOwn(const std::string& name, const FileId& id) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && FileId{st.st_dev, st.st_ino} == id;
}

void RemoveOwnQuietly(const std::string& name, const FileId& id) {
  // Between the check and the unlink the name could change hands again; only
  // a writer of the directory can do that, and such a writer can remove the
  // file anyway. What the check rules out is the run removing, on a name's
  // word, a file it never wrote.
  if (IsOwn(name, id)) (void)::unlink(name.c_str());
}

MaybeError RenameOwn(const std::string& from, const FileId& id, const std::string& to) {
  if (!IsOwn(from, id)) return replacedError(from);
  return Rename(from, to);
}

MaybeError CreateAnonymousFile(File& out) {
  int fd = ::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
    // No O_TMPFILE here: a fresh hidden name, gone again at once.
    char name[] = ".cdnlog-anon-XXXXXX";
    fd = ::mkostemp(name, O_CLOEXEC);
    if (fd >= 0) (void)::unlink(name);
  }
  if (fd < 0) return PathError("open", ".", errno);
  out = File(fd);
  return std::nullopt;
}

MaybeError WriteAll(int fd, const char* data, size_t size, const std::string& name) {
  while (size > 0) {
    const ssize_t w = ::write(fd, data, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", name, errno);
    }
    data += w;
    size -= static_cast<size_t>(w);
  }
  return std::nullopt;
}

MaybeError PwriteAll(int fd, const char* data, size_t size, uint64_t offset, const std::string& name) {
  while (size > 0) {
    const ssize_t w = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", name, errno);
    }
    if (w == 0) return SystemError("write", name, EIO);
    data += w;
    size -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return std::nullopt;
}

MaybeError CopyRange(int in, uint64_t inOffset, uint64_t size, const std::string& inName, int out,
                     const std::string& outName, CopyEnd* failedEnd) {
  loff_t off = static_cast<loff_t>(inOffset);
  bool fallBack = false;
  while (size > 0 && !fallBack) {
    const ssize_t n = ::copy_file_range(in, &off, out, nullptr, size, 0);
    if (n > 0) {
      size -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return readFailed(inName, EIO, failedEnd);  // `in` ended early
    if (auto err = kernelCopyFailed(errno, outName, fallBack, failedEnd)) return err;
  }
  constexpr size_t kBuf = 1 << 20;
  std::unique_ptr<char[]> buf;
  while (size > 0) {
    if (!buf) buf.reset(new char[kBuf]);
    const ssize_t r = ::pread(in, buf.get(), std::min<uint64_t>(size, kBuf), off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return readFailed(inName, errno, failedEnd);
    }
    if (r == 0) return readFailed(inName, EIO, failedEnd);
    if (auto err = WriteAll(out, buf.get(), static_cast<size_t>(r), outName)) {
      return writeFailed(err, failedEnd);
    }
    off += r;
    size -= static_cast<uint64_t>(r);
  }
  return std::nullopt;
}

MaybeError CopyAll(int in, const std::string& inName, int out, const std::string& outName,
                   CopyEnd* failedEnd) {
  // copy_file_range keeps the bytes in the kernel (or shares extents on file
  // systems that can). Where it is refused for this pair of files, fall back
  // to reads and writes for what remains.
  bool fallBack = false;
  while (!fallBack) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return std::nullopt;
    if (auto err = kernelCopyFailed(errno, outName, fallBack, failedEnd)) return err;
  }

  constexpr size_t kBuf = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  while (true) {
    const ssize_t r = ::read(in, buf.get(), kBuf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return readFailed(inName, errno, failedEnd);
    }
    if (r == 0) return std::nullopt;
    if (auto err = WriteAll(out, buf.get(), static_cast<size_t>(r), outName)) {
      return writeFailed(err, failedEnd);
    }
  }
}

MaybeError TruncateTo(int fd, uint64_t size, const std::string& name) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return SystemError("truncate", name, errno);
  if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return SystemError("seek", name, errno);
  return std::nullopt;
}

std::optional<Entry> StatEntry(const std::string& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) return std::nullopt;
  Entry e;
  e.regular = S_ISREG(st.st_mode);
  e.size = static_cast<uint64_t>(st.st_size);
  e.mode = st.st_mode;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  return e;
}

MaybeError MatchAccess(int fd, const std::string& name, const std::optional<Entry>& replaced) {
  mode_t mode = 0666 & ~processUmask();
  if (replaced && replaced->regular) {
    mode = replaced->mode & 0666;
    struct stat own;
    if (::fstat(fd, &own) != 0) return SystemError("stat", name, errno);
    if (::geteuid() == 0) {
      // Before fchmod: a change of owner may clear mode bits.
      if ((own.st_uid != replaced->uid || own.st_gid != replaced->gid) &&
          ::fchown(fd, replaced->uid, replaced->gid) != 0) {
        return SystemError("chown", name, errno);
      }
    } else if (own.st_gid != replaced->gid && ::fchown(fd, static_cast<uid_t>(-1), replaced->gid) != 0) {
      // Group bits meant for the old group must not open the file to ours.
      mode &= ~static_cast<mode_t>(0070);
    }
  }
  if (::fchmod(fd, mode) != 0) return SystemError("chmod", name, errno);
  return std::nullopt;
}

MaybeError Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
  // rename(2) puts a file over a file or a link but not over a directory;
  // an empty one is replaced like any other entry.
  if (errno == EISDIR && ::rmdir(to.c_str()) == 0 && ::rename(from.c_str(), to.c_str()) == 0) {
    return std::nullopt;
  }
  return PathError("rename " + from + " to", to, errno);
}

bool Exists(const std::string& name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0;
}

void RemoveQuietly(const std::string& name) { (void)std::remove(name.c_str()); }

void RemoveQuietlyAll(const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::unordered_set<std::string_view> wanted;
  for (const std::string& name : names) {
    if (name.find('/') != std::string::npos) RemoveQuietly(name);  // not an entry of "."
    else wanted.insert(name);
  }
  std::vector<std::string> present;
  bool whole = false;
  if (DIR* dir = ::opendir(".")) {
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (wanted.count(entry->d_name)) present.emplace_back(entry->d_name);
    }
    whole = errno == 0;
    ::closedir(dir);
  }
  if (!whole) {
    present.assign(wanted.begin(), wanted.end());
  }
  for (const std::string& name : present) RemoveQuietly(name);
}

MaybeError DirectoryLock::Acquire(const std::function<void()>& onWait, int stopFd) {
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", ".", errno);
  dir_ = File(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
  if (errno != EWOULDBLOCK) return SystemError("flock", ".", errno);
  onWait();
  if (stopFd < 0) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return SystemError("flock", ".", errno);
    }
    return std::nullopt;
  }
  // A waiting flock cannot be woken by a descriptor (and a signal handler
  // that restarts system calls does not end it), so the lock is tried now
  // and then while the stop descriptor is watched: every 10 ms at first,
  // then less often, never more than 250 ms after the holder let go.
  for (int waitMs = 10;; waitMs = std::min(waitMs * 2, 250)) {
    pollfd stop{stopFd, POLLIN, 0};
    if (::poll(&stop, 1, waitMs) > 0 && (stop.revents & POLLIN) != 0) {
      return Error("stopped while waiting for the lock");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
    if (errno != EWOULDBLOCK && errno != EINTR) return SystemError("flock", ".", errno);
  }
}

}  // namespace cdnlog::platform
