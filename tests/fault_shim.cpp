// A library that the end-to-end tests preload (LD_PRELOAD) into the built
// binary to make the file layer fail, or stop, at a chosen call on a chosen
// file, without any hook in the tool itself. Files are named by the last
// component of their path. Set in the environment:
//
//   FAULT_CLOSE_FAIL=NAME        close() of NAME closes it, then fails with ENOSPC
//                                (as NFS reports a late write error)
//   FAULT_OPEN_FAIL=NAME         opening NAME for reading fails with EMFILE
//   FAULT_HOLD=CALL:NAME:N       the Nth call of CALL on NAME stops for 30 s
//                                (CALL: rename, whose source is NAME; pwrite or
//                                copy_file_range, whose output is NAME), after
//   FAULT_HELD=PATH              creating the file PATH, for the test to see
//   FAULT_FULL=NAME              the disk fills at the first write into NAME:
//                                that write and every later one (write, pwrite)
//                                into a regular file of the working directory
//                                fail with ENOSPC
//
// Every other call goes straight through to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const char* lastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool isNamed(const char* path, const char* envName) {
  const char* want = getenv(envName);
  return want && *want && path && strcmp(lastComponent(path), want) == 0;
}

// The last component of what `fd` is open on, in `buf`; "" when unknown.
const char* fdName(int fd, char* buf, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, buf, size - 1);
  buf[n > 0 ? n : 0] = '\0';
  return lastComponent(buf);
}

std::atomic<int> holdCalls{0};

// Stops here when this is the call that FAULT_HOLD names.
void maybeHold(const char* call, const char* name) {
  const char* spec = getenv("FAULT_HOLD");
  if (!spec || !name) return;
  const size_t callLen = strlen(call);
  if (strncmp(spec, call, callLen) != 0 || spec[callLen] != ':') return;
  const char* wantName = spec + callLen + 1;
  const char* colon = strrchr(wantName, ':');
  if (!colon || static_cast<size_t>(colon - wantName) != strlen(name) ||
      strncmp(wantName, name, strlen(name)) != 0) {
    return;
  }
  if (++holdCalls != atoi(colon + 1)) return;
  if (const char* held = getenv("FAULT_HELD")) {
    const int fd = next<int (*)(const char*, int, ...)>("open")(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) next<int (*)(int)>("close")(fd);
  }
  timespec t{30, 0};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

std::atomic<bool> diskFull{false};

// Whether a write into `fd` meets the disk that FAULT_FULL fills.
bool full(int fd) {
  const char* trigger = getenv("FAULT_FULL");
  if (!trigger || !*trigger) return false;
  char path[4096];
  const char* name = fdName(fd, path, sizeof path);
  if (!diskFull && strcmp(name, trigger) == 0) diskFull = true;
  if (!diskFull) return false;
  struct stat st;
  char cwd[4096];
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !getcwd(cwd, sizeof cwd)) return false;
  const size_t n = strlen(cwd);
  return strncmp(path, cwd, n) == 0 && path[n] == '/';
}

int openWith(const char* realName, int dirfd, const char* path, int flags, mode_t mode) {
  if ((flags & O_ACCMODE) == O_RDONLY && isNamed(path, "FAULT_OPEN_FAIL")) {
    errno = EMFILE;
    return -1;
  }
  if (dirfd == -1) return next<int (*)(const char*, int, ...)>(realName)(path, flags, mode);
  return next<int (*)(int, const char*, int, ...)>(realName)(dirfd, path, flags, mode);
}

mode_t modeArg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int close(int fd) {
  char buf[4096];
  const bool fail = getenv("FAULT_CLOSE_FAIL") && isNamed(fdName(fd, buf, sizeof buf), "FAULT_CLOSE_FAIL");
  const int r = next<int (*)(int)>("close")(fd);
  if (r == 0 && fail) {
    errno = ENOSPC;
    return -1;
  }
  return r;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openWith("open", -1, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openWith("open64", -1, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openWith("openat", dirfd == -1 ? AT_FDCWD : dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openWith("openat64", dirfd == -1 ? AT_FDCWD : dirfd, path, flags, mode);
}

int rename(const char* from, const char* to) {
  if (from) maybeHold("rename", lastComponent(from));
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (full(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return next<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (full(fd)) {
    errno = ENOSPC;
    return -1;
  }
  if (getenv("FAULT_HOLD")) {
    char name[4096];
    maybeHold("pwrite", fdName(fd, name, sizeof name));
  }
  return next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  if (full(fd)) {
    errno = ENOSPC;
    return -1;
  }
  if (getenv("FAULT_HOLD")) {
    char name[4096];
    maybeHold("pwrite", fdName(fd, name, sizeof name));
  }
  return next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64")(fd, buf, count, offset);
}

ssize_t copy_file_range(int in, off_t* inOff, int out, off_t* outOff, size_t len, unsigned flags) {
  if (getenv("FAULT_HOLD")) {
    char name[4096];
    maybeHold("copy_file_range", fdName(out, name, sizeof name));
  }
  return next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range")(
      in, inOff, out, outOff, len, flags);
}

}  // extern "C"
