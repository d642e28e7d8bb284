#include "platform/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <memory>

namespace cdnlog::platform {

namespace {

// What a failed copy_file_range(2) means: an error to report, or (with
// `fallBack` set) that the kernel won't copy between these two files and
// plain reads and writes must do the rest. EINTR is neither: try again.
MaybeError kernelCopyFailed(int err, const std::string& inName, const std::string& outName,
                            bool& fallBack) {
  switch (err) {
    case EINTR:
      return std::nullopt;
    case EXDEV:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
    case EBADF:  // e.g. one side is not a regular file
      fallBack = true;
      return std::nullopt;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return SystemError("write", outName, err);
    default:
      return SystemError("copy " + inName + " to", outName, err);
  }
}

}  // namespace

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

MaybeError CreateFile(const std::string& name, File& out, bool readable) {
  // Opening an existing name would write through a link planted under it, to
  // a file anywhere on the system. Remove the entry itself, then insist on a
  // new file: if something was put back in between, the open fails.
  RemoveQuietly(name);
  const int fd = ::open(name.c_str(), (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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
                     const std::string& outName) {
  loff_t off = static_cast<loff_t>(inOffset);
  bool fallBack = false;
  while (size > 0 && !fallBack) {
    const ssize_t n = ::copy_file_range(in, &off, out, nullptr, size, 0);
    if (n > 0) {
      size -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return SystemError("read", inName, EIO);  // `in` ended early
    if (auto err = kernelCopyFailed(errno, inName, outName, fallBack)) return err;
  }
  constexpr size_t kBuf = 1 << 20;
  std::unique_ptr<char[]> buf;
  while (size > 0) {
    if (!buf) buf.reset(new char[kBuf]);
    const ssize_t r = ::pread(in, buf.get(), std::min<uint64_t>(size, kBuf), off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", inName, errno);
    }
    if (r == 0) return SystemError("read", inName, EIO);
    if (auto err = WriteAll(out, buf.get(), static_cast<size_t>(r), outName)) return err;
    off += r;
    size -= static_cast<uint64_t>(r);
  }
  return std::nullopt;
}

MaybeError CopyAll(int in, const std::string& inName, int out, const std::string& outName) {
  // copy_file_range keeps the bytes in the kernel (or shares extents on file
  // systems that can). Where it is refused for this pair of files, fall back
  // to reads and writes for what remains.
  bool fallBack = false;
  while (!fallBack) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return std::nullopt;
    if (auto err = kernelCopyFailed(errno, inName, outName, fallBack)) return err;
  }

  constexpr size_t kBuf = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  while (true) {
    const ssize_t r = ::read(in, buf.get(), kBuf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", inName, errno);
    }
    if (r == 0) return std::nullopt;
    if (auto err = WriteAll(out, buf.get(), static_cast<size_t>(r), outName)) return err;
  }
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

MaybeError DirectoryLock::Acquire(const std::function<void()>& onWait) {
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", ".", errno);
  dir_ = File(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
  if (errno != EWOULDBLOCK) return SystemError("flock", ".", errno);
  onWait();
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return SystemError("flock", ".", errno);
  }
  return std::nullopt;
}

}  // namespace cdnlog::platform
