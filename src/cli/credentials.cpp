#include "cli/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "platform/wipe.h"

extern char** environ;

namespace cdnlog::cli {

namespace {

// A key is a few dozen bytes; a file far larger is no key file.
constexpr size_t kMaxCredentialSize = 64 * 1024;

// The content of a credentials file; nullopt when there is none, an error
// when it exists but cannot be read. Only a regular file is read (a link to
// one is followed, as systemd's credentials may be links): the open does not
// block, so a FIFO without a writer cannot hold the run, and a FIFO, a
// device, a socket or a directory is refused before a byte is read. The
// buffer is allocated once, at its largest, so that no copy of the key is
// left behind in freed memory as it grows; on a failure it is wiped.
MaybeError readCredentialFile(const std::string& path, std::optional<std::string>& content) {
  content.reset();
  int fd = -1;
  int openErrno = 0;
  if (MaybeError err = platform::OpenRegularFile(path, fd, openErrno)) {
    if (openErrno == ENOENT) return std::nullopt;
    return err;
  }
  std::string data(kMaxCredentialSize + 1, '\0');
  size_t size = 0;
  while (size < data.size()) {
    const ssize_t n = ::read(fd, data.data() + size, data.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      platform::Wipe(data);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  ::close(fd);
  if (size > kMaxCredentialSize) {
    platform::Wipe(data);
    return Error("read " + path + ": longer than " + std::to_string(kMaxCredentialSize) + " bytes, not a key");
  }
  data.resize(size);  // in place: the capacity stays, and the value with it
  content = std::move(data);
  return std::nullopt;
}

// One key: the environment variable, else the credentials file.
MaybeError resolveKey(const char* variable, const char* file, const char* what,
                      const GetEnv& getEnv, std::string& key) {
  if (const char* v = getEnv(variable); v != nullptr && *v != '\0') {
    platform::Wipe(key);
    key = WithoutTrailingNewline(v);
    return std::nullopt;
  }
  const char* dir = getEnv("CREDENTIALS_DIRECTORY");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  std::optional<std::string> content;
  if (MaybeError err = readCredentialFile(std::string(dir) + "/" + file, content)) {
    return Error(std::string("cannot read the ") + what + ": " + err->message);
  }
  if (content) {
    platform::Wipe(key);
    key = WithoutTrailingNewline(std::move(*content));  // moved: the buffer itself, no copy
  }
  return std::nullopt;
}

}  // namespace

std::string WithoutTrailingNewline(std::string value) {
  if (value.ends_with("\r\n")) {
    value.resize(value.size() - 2);
  } else if (value.ends_with('\n')) {
    value.pop_back();
  }
  return value;
}

MaybeError ResolveKeyPair(ParseOutcome& parsed, const GetEnv& getEnv) {
  if (!parsed.idGiven) {
    if (MaybeError err = resolveKey("CDNLOG_ACCESS_KEY_ID", "id", "access key id", getEnv,
                                    parsed.settings.accessKeyId)) {
      return err;
    }
  }
  if (!parsed.secretGiven) {
    if (MaybeError err = resolveKey("CDNLOG_ACCESS_KEY_SECRET", "secret", "access key secret", getEnv,
                                    parsed.settings.accessKeySecret)) {
      return err;
    }
  }
  return std::nullopt;
}

void RemoveFromEnvironment(const char* name) {
  const size_t nameLength = std::strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    char* e = *entry;
    if (std::strncmp(e, name, nameLength) == 0 && e[nameLength] == '=') {
      char* value = e + nameLength + 1;
      platform::Wipe(value, std::strlen(value));
    }
  }
  ::unsetenv(name);
}

void ForgetKeyPairEnvironment() {
  RemoveFromEnvironment("CDNLOG_ACCESS_KEY_ID");
  RemoveFromEnvironment("CDNLOG_ACCESS_KEY_SECRET");
}

}  // namespace cdnlog::cli
