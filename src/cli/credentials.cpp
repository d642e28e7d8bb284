#include "cli/credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace cdnlog::cli {

namespace {

// A key is a few dozen bytes; a file far larger is no key file (and
// /dev/zero behind the name must not hold the run forever).
constexpr size_t kMaxCredentialSize = 64 * 1024;

// The content of a credentials file; nullopt when there is none, an error
// when it exists but cannot be read.
MaybeError readCredentialFile(const std::string& path, std::optional<std::string>& content) {
  content.reset();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return SystemError("open", path, errno);
  }
  std::string data;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxCredentialSize) {
      ::close(fd);
      return Error("read " + path + ": longer than " + std::to_string(kMaxCredentialSize) +
                   " bytes, not a key");
    }
  }
  ::close(fd);
  content = std::move(data);
  return std::nullopt;
}

// One key: the environment variable, else the credentials file.
MaybeError resolveKey(const char* variable, const char* file, const char* what,
                      const GetEnv& getEnv, std::string& key) {
  if (const char* v = getEnv(variable); v != nullptr && *v != '\0') {
    key = WithoutTrailingNewline(v);
    return std::nullopt;
  }
  const char* dir = getEnv("CREDENTIALS_DIRECTORY");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  std::optional<std::string> content;
  if (MaybeError err = readCredentialFile(std::string(dir) + "/" + file, content)) {
    return Error(std::string("cannot read the ") + what + ": " + err->message);
  }
  if (content) key = WithoutTrailingNewline(std::move(*content));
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

}  // namespace cdnlog::cli
