// The pools (clients, pages, agents) are drawn once from a fixed seed and
// shared by every generator; a generator's own seed only decides which
// requests it writes. Choices are skewed (index = n * r^3), as traffic is: a
// handful of clients, pages and agents make most lines, and a long tail makes
// the rest, which is what gives real logs their compression ratio of about 8
// to 12 under gzip -6.
#include "access_log.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace cdnlog::bench {
namespace {

struct Page {
  std::string path;
  int size;         // typical body size in bytes
  bool ranged;      // served in parts (206)
  bool api;         // may be a POST
};

// The order of clients and pages is their popularity, because skewed() favours low indexes;
// sorting or shuffling them changes which ones are hot. Referers are drawn uniformly, so their
// order carries no weight.
struct Pools {
  std::vector<std::string> clients;
  std::vector<Page> pages;
  std::vector<std::string> referers;
};

// Order is weight here too: with 14 entries the first is drawn for about 41% of lines (the cube
// root of 1/14) and the last for about 2%.
constexpr std::array<const char*, 14> kAgents = {
    "Mozilla/5.0 (X11; Linux x86_64) "
    "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) "
    "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Linux; Android 13; K) "
    "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.43 Mobile Safari/537.36",
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0",
    "Mozilla/5.0 (Linux; Android 10; K) "
    "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/118.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (compatible; ExampleBot/2.1; +https://bot.example.org/about)",
    "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0",
    "curl/7.88.1",
    "Wget/1.21.3",
    "okhttp/4.11.0",
    "Mozilla/5.0 (compatible; SiteAuditor/1.4; +https://audit.example.net/)",
    "python-requests/2.31.0",
    "Go-http-client/1.1",
};

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::array<const char*, 16> kWords = {
    "summer", "sale",   "shoes", "jacket", "review", "guide",  "best",   "cheap",
    "winter", "travel", "photo", "garden", "kitchen", "laptop", "bike", "repair"};

// Neighbouring inputs give unrelated outputs, so makePools() can feed it a plain counter, and
// generators with seeds 1 and 2 start far apart.
std::uint64_t mix(std::uint64_t x) {  // splitmix64 finaliser
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

void appendInt(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // is not looked at. It writes no terminator, hence the append up to r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Needs 0 <= v <= 99; at 100 the first character would already be ':' instead of a digit.
void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// Writes the lowest four bits first, so the digits come out reversed: hex(0x1a2b, 4) is "b2a1".
// That is enough for a file name tag. digits must not exceed 16, or the shift reaches the width of
// v.
std::string hex(std::uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < digits; ++i) s += kHex[(v >> (4 * i)) & 15];
  return s;
}

// Everything comes from one counter run through mix(), so an added, removed or reordered r() call
// shifts all later draws and changes the logs of every seed.
Pools makePools() {
  Pools p;
  std::uint64_t k = 42;
  auto r = [&k] { return mix(k++); };

  p.clients.reserve(40000);
  for (int i = 0; i < 40000; ++i) {
    // One draw supplies all four octets. The first 2000 clients share first octets 100 to 107, and
    // skewed() gives them about 37% of the lines (the cube root of 2000/40000). Duplicates are not
    // filtered out.
    const std::uint64_t v = r();
    std::string ip;
    // Mostly a few busy networks, then the rest of the address space.
    const int a = i < 2000 ? 100 + static_cast<int>(v % 8) : 1 + static_cast<int>(v % 223);
    appendInt(ip, a);
    ip += '.';
    appendInt(ip, (v >> 8) % 256);
    ip += '.';
    appendInt(ip, (v >> 16) % 256);
    ip += '.';
    appendInt(ip, 1 + (v >> 24) % 254);
    p.clients.push_back(std::move(ip));
  }

  // These four stand first to be hot: together they take about 9% of requests, the cube root of
  // 4/6004.
  p.pages.push_back({"/", 18342, false, false});
  p.pages.push_back({"/index.html", 18342, false, false});
  p.pages.push_back({"/favicon.ico", 1150, false, false});
  p.pages.push_back({"/robots.txt", 68, false, false});
  for (int i = 0; i < 6000; ++i) {
    const std::uint64_t v = r();
    const int kind = static_cast<int>(v % 10);
    std::string path;
    int size = 0;
    bool ranged = false;
    bool api = false;
    switch (kind) {
      case 0:
      case 1:
        path = "/static/js/" + std::string(kWords[(v >> 8) % kWords.size()]) + "." +
               hex(v >> 16, 8) + ".js";
        // The shift leaves 24 bits, which fit an int and exceed the largest modulus used for a
        // size below, 1600000.
        size = 2000 + static_cast<int>((v >> 40) % 240000);
        break;
      case 2:
        path = "/static/css/" + std::string(kWords[(v >> 8) % kWords.size()]) + "." +
               hex(v >> 16, 8) + ".css";
        size = 1500 + static_cast<int>((v >> 40) % 60000);
        break;
      case 3:
      case 4:
      case 5: {
        static constexpr std::array<const char*, 3> kSizes = {"thumb", "medium", "large"};
        path = "/images/products/";
        appendInt(path, 10000 + (v >> 8) % 90000);
        path += "/";
        path += kSizes[(v >> 32) % 3];
        path += ".jpg";
        size = 4000 + static_cast<int>((v >> 40) % 400000);
        break;
      }
      case 6:
        path = "/api/v2/items?category=" + std::string(kWords[(v >> 8) % kWords.size()]) +
               "&page=";
        appendInt(path, 1 + (v >> 16) % 40);
        path += "&sort=price";
        size = 300 + static_cast<int>((v >> 40) % 9000);
        api = true;
        break;
      case 7:
        path = "/blog/";
        appendInt(path, 2010 + (v >> 8) % 6);
        path += "/" + std::string(kWords[(v >> 16) % kWords.size()]) + "-" +
                kWords[(v >> 24) % kWords.size()] + "-";
        appendInt(path, (v >> 32) % 1000);
        path += "/";
        size = 9000 + static_cast<int>((v >> 40) % 80000);
        break;
      // Kinds 8 and 9, a fifth of the generated pages, and the only ones that can be answered with
      // 206.
      default:
        path = "/video/";
        appendInt(path, 1000 + (v >> 8) % 9000);
        path += "/seg-";
        appendInt(path, (v >> 24) % 600);
        path += ".ts";
        size = 400000 + static_cast<int>((v >> 40) % 1600000);
        ranged = true;
        break;
    }
    p.pages.push_back({std::move(path), size, ranged, api});
  }

  p.referers.push_back("-");
  for (int i = 0; i < 400; ++i) {
    const std::uint64_t v = r();
    // Only every fourth draw is kept, giving 100 search referers besides the "-" entry; the other
    // draws still advance the counter.
    if (i % 4 == 0) {
      std::string s = "https://search.example.net/search?q=";
      s += kWords[v % kWords.size()];
      s += '+';
      s += kWords[(v >> 8) % kWords.size()];
      p.referers.push_back(std::move(s));
    }
  }
  return p;
}

const Pools& pools() {
  // Built on the first call, once even if several threads arrive together, and constant
  // afterwards, so generators on different threads can share it.
  static const Pools p = makePools();
  return p;
}

}  // namespace

AccessLogGenerator::AccessLogGenerator(std::string_view day, std::uint64_t seed)
    : state_(mix(seed) | 1) {
  // "2015-01-01" -> "01/Jan/2015"
  if (day.size() == 10 && day[4] == '-' && day[7] == '-') {
    // Only the length and the hyphens were checked, so the month may be out of range; "2015-13-01"
    // falls back to Jan rather than index past kMonths.
    const int month = (day[5] - '0') * 10 + (day[6] - '0');
    date_ = std::string(day.substr(8, 2)) + "/" +
            (month >= 1 && month <= 12 ? kMonths[month - 1] : "Jan") + "/" +
            std::string(day.substr(0, 4));
  } else {
    date_ = std::string(day);
  }
}

// The state must not be 0, which these shifts would keep at 0 for good; the constructor's "| 1"
// rules that out. The multiplication scrambles only the result, not the stored state.
std::uint64_t AccessLogGenerator::next() {
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  return state_ * 0x2545f4914f6cdd1dULL;
}

std::size_t AccessLogGenerator::uniform(std::size_t n) { return next() % n; }

// r has 53 random bits and lies in [0, 1). For n = 40000, r = 0.5 gives index 5000, so half of all
// draws fall in the first eighth. n must be at least 1; min() guards against rounding up to n.
std::size_t AccessLogGenerator::skewed(std::size_t n) {
  const double r = static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
  return std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * r * r * r));
}

void AccessLogGenerator::AppendLine(std::string& out, int hour, int second) {
  const Pools& p = pools();
  const Page& page = p.pages[skewed(p.pages.size())];
  // One roll decides both method and status, so the two are linked. The order and number of draws
  // in this method fix the log a seed produces.
  const std::uint64_t roll = uniform(1000);

  out += p.clients[skewed(p.clients.size())];
  out += " - - [";
  out += date_;
  out += ':';
  append2(out, hour);
  out += ':';
  append2(out, second / 60);
  out += ':';
  append2(out, second % 60);
  out += " +0000] \"";
  // POST is tested first: on an API page rolls 0, 7 and 14 give POST, not HEAD.
  out += page.api && roll % 7 == 0 ? "POST " : roll < 15 ? "HEAD " : "GET ";
  out += page.path;
  out += " HTTP/1.1\" ";

  int status = 200;
  std::uint64_t bytes = static_cast<std::uint64_t>(page.size);
  // The limits are cumulative, so the order of the tests matters: 3% are 404, 0.8% 301, 0.3%
  // server errors and 8.9% 304. Rolls 130 to 699 give 206 on ranged pages; what remains is 200.
  if (roll < 30) {
    status = 404;
    bytes = 548;
  } else if (roll < 38) {
    status = 301;
    bytes = 169;
  } else if (roll < 41) {
    status = roll == 40 ? 502 : 500;
    bytes = 157;
  } else if (roll < 130) {
    status = 304;
    bytes = 0;
  } else if (page.ranged && roll < 700) {
    status = 206;
    bytes = 65536 + uniform(1 << 20);
  } else {
    // For size 18342 this gives 16050 to 20635 bytes. The + 1 makes the upper end reachable and
    // keeps the divisor above 0.
    bytes = bytes - bytes / 8 + uniform(bytes / 4 + 1);  // the same page varies a little
  }
  appendInt(out, static_cast<std::uint64_t>(status));
  out += ' ';
  appendInt(out, bytes);
  out += " \"";
  const std::uint64_t refRoll = uniform(100);
  if (refRoll < 40) {
    out += '-';
  } else if (refRoll < 85) {
    out += "https://www.example.com";
    out += p.pages[skewed(p.pages.size())].path;
  } else {
    out += p.referers[uniform(p.referers.size())];
  }
  out += "\" \"";
  out += kAgents[skewed(kAgents.size())];
  out += "\"\n";
}

void AccessLogGenerator::AppendHour(std::string& out, int hour, std::size_t bytes) {
  if (bytes == 0) return;
  // Growth is counted from here, so text already in out does not shorten the hour.
  const std::size_t start = out.size();
  out.reserve(start + bytes + 1024);
  while (out.size() - start < bytes) {
    const std::size_t done = out.size() - start;
    // Time follows the bytes written: with bytes = 7200 and done = 3600 the line is stamped 30:00.
    // Stamps therefore do not go backwards within a call. Multiplying first matters, as done /
    // bytes alone would be 0.
    const int second = static_cast<int>(std::min<std::size_t>(3599, done * 3600 / bytes));
    AppendLine(out, hour, second);
  }
}

// The time stamps depend on bytes as well as the seed, so a shorter log has the same requests as
// the start of a longer one, but other times.
std::string AccessLogText(std::size_t bytes, std::uint64_t seed) {
  AccessLogGenerator gen("2015-01-01", seed);
  std::string out;
  gen.AppendHour(out, 0, bytes);
  return out;
}

}  // namespace cdnlog::bench
