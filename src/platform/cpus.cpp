// Where a cgroup's CPU quota is, and how it is read.
//
// /proc/self/cgroup names the process's cgroup in each hierarchy: "0::PATH"
// for cgroup v2, "N:CONTROLLERS:PATH" for a v1 hierarchy, of which the one
// whose controllers include "cpu" holds the quota. /proc/self/mountinfo says
// where each hierarchy is mounted (fields 4 and 5: the root of the hierarchy
// the mount shows, and the mount point; after " - ": "cgroup2", or "cgroup"
// with the controllers among its options). The cgroup's directory is the
// mount point plus PATH less the mount's root: in a container with its own
// cgroup namespace PATH is "/" and the mount shows just its cgroup; without
// one, PATH and the mount's root are the same long path. A parent's quota
// binds its children too, so every directory up to the mount point counts,
// and the tightest wins. v2 writes "QUOTA PERIOD" into cpu.max ("max" for
// none); v1 has cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us.
#include "platform/cpus.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace cdnlog::platform {

namespace {

// The whole of a small file (those under /proc and /sys are read in one go
// or a few), or nullopt when it cannot be read.
std::optional<std::string> readSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > (size_t{8} << 20)) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> positive(std::string_view s) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool has(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A mountinfo path with its octal escapes ("\040" for a space) undone.
std::string unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Hierarchy {
  std::string path;   // the process's cgroup in it (from /proc/self/cgroup)
  std::string root;   // the part of it the mount shows
  std::string point;  // where that is mounted
  bool found = false;
};

// The directory of `h`'s cgroup and those above it up to the mount point,
// nearest first.
std::vector<std::string> cgroupDirs(const Hierarchy& h, const std::string& prefix) {
  std::string rel;
  if (h.root == "/") {
    rel = h.path;
  } else if (h.path == h.root || h.path.starts_with(h.root + "/")) {
    rel = h.path.substr(h.root.size());
  }  // else the cgroup lies outside what is mounted: the mount's own files
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  std::string base = prefix + h.point;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<std::string> dirs;
  for (;;) {
    dirs.push_back(base + rel);
    if (rel.empty()) return dirs;
    rel.resize(rel.rfind('/'));
  }
}

void tighten(std::optional<unsigned>& limit, std::optional<unsigned> cpus) {
  if (cpus && (!limit || *cpus < *limit)) limit = cpus;
}

unsigned affinityCpus() {
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(n), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return 0;
    const size_t size = CPU_ALLOC_SIZE(n);
    if (::sched_getaffinity(0, size, set.get()) == 0) return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
    if (errno != EINVAL) return 0;  // EINVAL: the mask is wider than n CPUs
  }
  return 0;
}

}  // namespace

std::optional<unsigned> QuotaCpus(std::string_view quota, std::string_view period) {
  const std::optional<uint64_t> q = positive(trimmed(quota));
  const std::optional<uint64_t> p = positive(trimmed(period));
  if (!q || !p) return std::nullopt;
  const uint64_t cpus = *q / *p + (*q % *p != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<uint64_t>(cpus, UINT_MAX));
}

std::optional<unsigned> CgroupCpuLimit(const CgroupFiles& files) {
  const std::optional<std::string> cgroups = readSmall(files.selfCgroup);
  const std::optional<std::string> mounts = readSmall(files.mountInfo);
  if (!cgroups || !mounts) return std::nullopt;

  Hierarchy v2, v1;
  bool inV2 = false, inV1 = false;
  for (std::string_view line : split(*cgroups, '\n')) {
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (id == "0" && controllers.empty()) {
      v2.path = path;
      inV2 = true;
    } else if (has(split(controllers, ','), "cpu")) {
      v1.path = path;
      inV1 = true;
    }
  }
  for (std::string_view line : split(*mounts, '\n')) {
    const std::vector<std::string_view> f = split(line, ' ');
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4 || dash - f.begin() < 6) continue;
    const std::string_view type = dash[1];
    Hierarchy* h = nullptr;
    if (type == "cgroup2" && inV2) h = &v2;
    if (type == "cgroup" && inV1 && has(split(dash[3], ','), "cpu")) h = &v1;
    if (h == nullptr || h->found) continue;
    h->root = unescaped(f[3]);
    h->point = unescaped(f[4]);
    h->found = true;
  }

  std::optional<unsigned> limit;
  if (v2.found) {
    for (const std::string& dir : cgroupDirs(v2, files.root)) {
      const std::optional<std::string> max = readSmall(dir + "/cpu.max");
      if (!max) continue;
      const std::vector<std::string_view> parts = split(trimmed(*max), ' ');
      if (parts.size() == 2) tighten(limit, QuotaCpus(parts[0], parts[1]));
    }
  }
  if (v1.found) {
    for (const std::string& dir : cgroupDirs(v1, files.root)) {
      const std::optional<std::string> quota = readSmall(dir + "/cpu.cfs_quota_us");
      const std::optional<std::string> period = readSmall(dir + "/cpu.cfs_period_us");
      if (quota && period) tighten(limit, QuotaCpus(*quota, *period));
    }
  }
  return limit;
}

unsigned UsableCpus() {
  unsigned cpus = affinityCpus();
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  if (const std::optional<unsigned> limit = CgroupCpuLimit(); limit && (cpus == 0 || *limit < cpus)) {
    cpus = *limit;
  }
  return std::max(cpus, 1u);
}

}  // namespace cdnlog::platform
