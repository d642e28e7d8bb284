// A library that tests preload (LD_PRELOAD) to stand for a slow name
// server, without any hook in the code under test: getaddrinfo answers each
// name under "slow.test" with 127.0.0.1 after 10 to 100 ms (the same wait
// for a name each time), and fails each name under "fail.test" (EAI_NONAME)
// after 10 ms. It counts those lookups and the most that ran at once, for
// the test to read (cdnlog_shim_lookups, cdnlog_shim_most_at_once). Every
// other name goes to the C library.
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <time.h>

#include <atomic>

namespace {

std::atomic<int> running{0};
std::atomic<int> mostAtOnce{0};
std::atomic<int> lookups{0};

bool endsWith(const char* s, const char* suffix) {
  const size_t n = strlen(s), m = strlen(suffix);
  return n >= m && strcmp(s + n - m, suffix) == 0;
}

void sleepMs(unsigned ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

}  // namespace

extern "C" {

int cdnlog_shim_lookups() { return lookups.load(); }
int cdnlog_shim_most_at_once() { return mostAtOnce.load(); }

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  const bool slow = node && endsWith(node, ".slow.test");
  const bool fail = node && endsWith(node, ".fail.test");
  if (!slow && !fail) return real(node, service, hints, res);
  ++lookups;
  const int now = ++running;
  for (int most = mostAtOnce.load(); now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
  }
  unsigned hash = 2166136261u;
  for (const char* p = node; *p; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  sleepMs(fail ? 10 : 10 + hash % 91);
  const int rc = fail ? EAI_NONAME : real("127.0.0.1", service, hints, res);
  --running;
  return rc;
}

}  // extern "C"
