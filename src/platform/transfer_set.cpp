// Every GET of a set on one libcurl multi handle, driven by one loop on the
// calling thread, in the shape of curl's own --parallel loop: a queue of
// transfers, a few running slots, each slot started as another frees up.
//
// Why our own queue rather than libcurl's: a transfer handed to the multi
// handle beyond its connection limit waits inside libcurl ("pending") with
// its easy handle, its receive buffer and its state set up, so a day of ten
// thousand files would hold ten thousand of each. Here a transfer that waits
// is its URL and its sink; a slot (an easy handle, reused) is taken only to
// run. And what a pending transfer's wait does to its timers is libcurl's
// business (CURLOPT_TIMEOUT counts it; the connect limit, in the versions we
// use, does not); ours starts a transfer's clocks only when it runs.
//
// One GET, one attempt, is a chain of hops: each hop is one transfer of the
// slot's easy handle. The loop drives them; the rules it calls live beside it:
//
//   transfer_reply      how one hop's reply is read (framing, codings,
//                       redirects, what is drained or cut), and the verdict
//                       on how it ended
//   transfer_admission  which transfers may run: the descriptor budget, the
//                       window of bytes in flight, the hosts' gates and the
//                       turns to look a name up
//   transfer_retry      what is tried again, and the timers of the waits
//   transfer_pace       the stall and low-speed rules of a running hop
//
// An attempt that fails in a way that may pass leaves its slot and waits on
// a timer; when the wait is over it starts afresh from the first URL, ahead
// of the transfers that have not started yet.
//
// A stop is one more event of the loop: its descriptor is polled beside the
// sockets, and looked at each time round, and once it is readable every
// transfer ends where it stands (stopAll), each sink hearing OnEnd as for
// any other end.
#include "platform/transfer_set.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "build_config.h"
#include "platform/http_status.h"
#include "platform/tls.h"
#include "platform/stop.h"
#include "platform/transfer_admission.h"
#include "platform/transfer_pace.h"
#include "platform/transfer_reply.h"
#include "platform/transfer_retry.h"
#include "platform/transfer_slot.h"
#include "platform/url_text.h"

namespace cdnlog::platform {

namespace {

using namespace transfer;
using std::chrono::milliseconds;

constexpr long kKeepAliveSeconds = 30;
// Larger reads mean fewer callbacks and fewer write(2) calls downstream; each
// running transfer holds one, so a cap of 64 holds 4 MiB of them.
constexpr long kReceiveBufferSize = 64 * 1024;
constexpr char kUserAgent[] = "cdnlog/" CDNLOG_VERSION;
// The most a window grows for the first-byte latency (a 10 Gbit/s link with
// a round trip of 200 ms).
constexpr uint64_t kMostLatencyBytes = uint64_t{256} << 20;
// The loop wakes at least this often, whatever it waits for.
constexpr milliseconds kLongestPoll{1000};

// Called as a name lookup starts; counts it.
int onLookup(void*, void*, void* lookups) {
  ++*static_cast<uint64_t*>(lookups);
  return 0;
}

}  // namespace

class TransferSet::Impl {
 public:
  explicit Impl(TransferSettings settings)
      : settings_(std::move(settings)),
        retries_(settings_.retryDelays, settings_.retrySpread, settings_.retryAfterCeiling),
        pace_(settings_.stallTime, settings_.lowSpeedLimit, settings_.lowSpeedTime) {
    HttpGlobalInit();
    multi_.reset(curl_multi_init());
    // libcurl adds "Accept: */*" and, through a proxy, "Proxy-Connection"
    // unless told to leave them out.
    headers_.reset(curl_slist_append(nullptr, "Accept:"));
    if (headers_ && !curl_slist_append(headers_.get(), "Proxy-Connection:")) headers_.reset();
  }

  ~Impl() {
    for (auto& s : slots_) {
      if (s->inMulti) curl_multi_remove_handle(multi_.get(), s->curl.get());
    }
    // The easy handles go before the multi handle (members end in reverse order).
    slots_.clear();
  }

  Id Add(std::string url, HttpBodySink& sink, TransferOptions options) {
    entries_.push_back(Entry{std::move(url), &sink, options, 0, {}});
    return entries_.size() - 1;
  }

  void Run() {
    const Caps caps = DescriptorCaps(settings_.maxConnections, settings_.maxLookups,
                                     settings_.reservedDescriptors);
    cap_ = caps.transfers;
    gates_.SetLookupCap(caps.lookups);
    setConnectionLimits();
    for (;;) {
      if (StopReadable(settings_.stopFd)) {
        stopAll();
        break;
      }
      fill();
      if (finished()) break;
      if (!multi_) continue;  // fill has failed every transfer
      int still = 0;
      curl_multi_perform(multi_.get(), &still);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Slot* slot = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
        finishHop(*slot, msg->data.result);
      }
      afterPerform();
      if (gates_.HasReleased() || canStart() || finished()) continue;
      curl_waitfd stop{settings_.stopFd, CURL_WAIT_POLLIN, 0};
      curl_multi_poll(multi_.get(), &stop, settings_.stopFd >= 0 ? 1 : 0, pollTimeoutMs(), nullptr);
      if (settings_.onWake) settings_.onWake();
    }
  }

  const HttpResult& Result(Id id) const { return entries_.at(id).result; }
  int cap() const { return cap_; }
  Stats stats() const { return stats_; }

 private:
  bool finished() const { return running_ == 0 && next_ == entries_.size() && retries_.empty(); }

  // The transfer to start next, if a slot is free and the window lets it.
  bool canStart() const {
    if (running_ >= cap_) return false;
    if (const auto retry = retries_.Next(Clock::now())) return windowAllows(*retry);
    return next_ < entries_.size() && windowAllows(next_);
  }

  bool windowAllows(Id id) const {
    const uint64_t window = settings_.windowBytes ? settings_.windowBytes + latencyBytes() : 0;
    return WindowAllows(window, running_, entries_[id].options.expected, slots_);
  }

  // What the set brings in one first-byte latency: its rate since its first
  // byte (over one latency at least, so that a first burst does not count as
  // a rate) times that latency; never more than it has brought so far.
  uint64_t latencyBytes() const {
    if (!settings_.windowCoversLatency || !latency_ || !firstByte_) return 0;
    const double latency = std::chrono::duration<double>(*latency_).count();
    const double since = std::chrono::duration<double>(Clock::now() - *firstByte_).count();
    const double rate = static_cast<double>(link_.total()) / std::max(since, latency);
    return static_cast<uint64_t>(std::min(rate * latency, static_cast<double>(kMostLatencyBytes)));
  }

  // A hop that brought bytes: the time from its request to its first byte.
  void noteLatency(Slot& slot) {
    if (!settings_.windowCoversLatency || slot.hop.delivered == 0) return;
    curl_off_t sent = 0;
    curl_off_t first = 0;
    if (curl_easy_getinfo(slot.curl.get(), CURLINFO_PRETRANSFER_TIME_T, &sent) != CURLE_OK ||
        curl_easy_getinfo(slot.curl.get(), CURLINFO_STARTTRANSFER_TIME_T, &first) != CURLE_OK ||
        first < sent) {
      return;
    }
    const std::chrono::microseconds latency{first - sent};
    if (!latency_ || latency < *latency_) latency_ = latency;
  }

  // Starts what may start: the hops let through a gate, then retries whose
  // wait is over, then transfers in the order added, while slots are free.
  void fill() {
    for (Slot* slot : gates_.TakeReleased()) addToMulti(*slot);
    const auto now = Clock::now();
    retries_.TakeDue(now);
    while (running_ < cap_ && (retries_.HasReady() || next_ < entries_.size())) {
      const bool retry = retries_.HasReady();
      const Id id = retry ? *retries_.Next(now) : next_;
      if (!windowAllows(id)) break;
      if (retry) {
        retries_.PopReady();
      } else {
        ++next_;
      }
      startAttempt(id);
    }
  }

  void startAttempt(Id id) {
    Entry& entry = entries_[id];
    ++entry.attempts;
    ++stats_.attempts;
    Slot* slot = takeSlot();
    if (!slot) {
      endTransfer(id, Failed(HttpResult::Stage::kSendFailed, 0, entry.url,
                             "cannot set up a transfer"));
      return;
    }
    ++running_;
    slot->id = id;
    slot->entry = &entry;
    slot->lastAttempt = entry.attempts >= retries_.attemptsAllowed();
    slot->current = entry.url;
    slot->referer.clear();
    slot->followed = 0;
    startHop(*slot);
  }

  // A free slot, with an easy handle set up for our rules; null if libcurl
  // cannot make one.
  Slot* takeSlot() {
    if (!free_.empty()) {
      Slot* s = free_.back();
      free_.pop_back();
      return s;
    }
    auto slot = std::make_unique<Slot>();
    slot->curl.reset(curl_easy_init());
    if (!multi_ || !headers_ || !slot->curl || setOptions(*slot) != CURLE_OK) return nullptr;
    slots_.push_back(std::move(slot));
    return slots_.back().get();
  }

  // Options that hold for every hop of every transfer of the slot.
  CURLcode setOptions(Slot& slot) {
    CURL* curl = slot.curl.get();
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode c) {
      if (rc == CURLE_OK) rc = c;
    };
    set(curl_easy_setopt(curl, CURLOPT_PRIVATE, &slot));
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, slot.errbuf));
    // TLS is a setting: which schemes, which CAs (verification stays on, as
    // libcurl has it), and the process's cache of sessions to resume.
    const char* protocols = settings_.tls.httpsOnly ? "https" : "http,https";
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols));
    set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
    if (!settings_.tls.caFile.empty()) {
      set(curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.tls.caFile.c_str()));
      set(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));  // that bundle alone
    }
    if (CURLSH* share = TlsSessionShare()) set(curl_easy_setopt(curl, CURLOPT_SHARE, share));
    set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent));
    // Ask for gzip only where a compressed reply is welcome (the API call's);
    // take the body as it comes: gzip is decoded here (BodyCoding).
    set(curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING,
                         settings_.coding == BodyCoding::kDecoded ? "gzip" : nullptr));
    set(curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L));
    set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get()));
    // The proxy is decided per hop; an empty NOPROXY keeps libcurl from
    // reading no_proxy on its own.
    set(curl_easy_setopt(curl, CURLOPT_NOPROXY, ""));
    set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, -1L));
    set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::max<int64_t>(settings_.connectTimeout.count(), 1))));
    set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L));
    set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds));
    set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds));
    set(curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize));
    set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeaderLine));
    set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &slot.hop));
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBodyBytes));
    set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &slot.hop));
    set(curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnConnected));
    set(curl_easy_setopt(curl, CURLOPT_PREREQDATA, &slot.hop));
    set(curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, onLookup));
    set(curl_easy_setopt(curl, CURLOPT_RESOLVER_START_DATA, &stats_.lookups));
    return rc;
  }

  // Sets up the slot's next hop and starts it, or parks it at its host's gate.
  void startHop(Slot& slot) {
    slot.hop = Hop{};
    slot.hop.target = HopTarget{slot.curl.get(), slot.entry->sink, &slot.entry->options,
                                slot.lastAttempt, settings_.coding == BodyCoding::kAsStored};
    slot.hop.pace.link = &link_;
    slot.errbuf[0] = '\0';
    slot.proxy = ProxyFor(slot.current, settings_.proxy);
    CURL* curl = slot.curl.get();
    curl_easy_setopt(curl, CURLOPT_URL, slot.current.c_str());
    curl_easy_setopt(curl, CURLOPT_REFERER, slot.referer.empty() ? nullptr : slot.referer.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, slot.proxy.c_str());
    if (gates_.Admit(slot)) addToMulti(slot);
  }

  void addToMulti(Slot& slot) {
    if (const CURLMcode rc = curl_multi_add_handle(multi_.get(), slot.curl.get()); rc != CURLM_OK) {
      const Error why(curl_multi_strerror(rc));
      const std::vector<Slot*> behind =
          slot.probe ? gates_.ProbeFailed(slot, false) : std::vector<Slot*>{};
      endAttempt(slot, Failed(HttpResult::Stage::kSendFailed, 0, slot.current, why.message), false);
      failBehind(behind, why.message);
      return;
    }
    slot.inMulti = true;
  }

  // Hops that waited behind a probe whose lookup failed: each attempt ends
  // as the probe's did, in the words the hop's own lookup would have used.
  void failBehind(const std::vector<Slot*>& behind, const std::string& why) {
    for (Slot* s : behind) {
      endAttempt(*s, Failed(HttpResult::Stage::kSendFailed, 0, s->current, why), true);
    }
  }

  // The slot's hop has ended (`code` is libcurl's word on it): follow a
  // redirect, try again, or end the transfer; and, for a probe, let the hops
  // behind it go, or end them with it.
  void finishHop(Slot& slot, CURLcode code) {
    curl_multi_remove_handle(multi_.get(), slot.curl.get());
    slot.inMulti = false;
    long connects = 0;
    if (curl_easy_getinfo(slot.curl.get(), CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
      stats_.connections += static_cast<uint64_t>(connects);
    }
    noteLatency(slot);
    std::vector<Slot*> behind;
    std::string why;
    if (slot.probe && slot.hop.connected) {
      gates_.Opened(slot);
    } else if (slot.probe) {
      const bool unresolved = LookupFailed(slot.curl.get(), code);
      if (unresolved) why = CurlReason(slot.curl.get(), code, slot.errbuf);
      behind = gates_.ProbeFailed(slot, unresolved);
    }
    actOn(slot, JudgeHop(slot.hop, code, slot.current, slot.errbuf, slot.followed));
    failBehind(behind, why);
  }

  void actOn(Slot& slot, HopEnd end) {
    switch (end.kind) {
      case HopEnd::Kind::kFollow:
        ++slot.followed;
        slot.referer = RefererFor(slot.current, end.next);
        slot.current = std::move(end.next);
        return startHop(slot);
      case HopEnd::Kind::kRetryStatus:
        return retryLater(slot, Error(HttpStatusText(end.status)), end.status,
                          retries_.RetryAfterWait(end.retryAfter));
      case HopEnd::Kind::kEnd:
        if (end.noFreePort) {
          fewerForPorts();
          return endAttempt(slot, std::move(end.result), true, settings_.portWait);
        }
        return endAttempt(slot, std::move(end.result), end.retried);
    }
  }

  // libcurl's own bounds follow the cap: no more connections to a host, and
  // none at all, open or kept idle for reuse, than transfers may run. At the
  // bound, a new connection first closes the idle one used least recently,
  // so that one kept for a host no longer asked does not hold a descriptor
  // (and a port) beside it.
  void setConnectionLimits() {
    if (!multi_) return;
    const long cap = cap_;
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, cap);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, cap);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, cap);
  }

  // A connect found no free local port: the ports of connections closed in
  // the last minute are still held (TIME_WAIT). The cap drops to the
  // transfers still running, whose connections will be reused, so that no
  // more are opened than stand now; the attempt waits portWait before the
  // next, time for held ports to be let go.
  void fewerForPorts() {
    const int others = running_ - 1;
    if (others >= 1 && others < cap_) {
      cap_ = others;
      setConnectionLimits();
    }
    ++stats_.portShortages;
  }

  // The attempt of `slot` ended with `result`: tried again if `retried` and
  // attempts are left, else the transfer's end.
  void endAttempt(Slot& slot, HttpResult result, bool retried,
                  milliseconds atLeast = milliseconds(0)) {
    if (retried && !slot.lastAttempt) return retryLater(slot, *result.err, 0, atLeast);
    result.mayPass = retried;
    result.retryAfter = slot.hop.retryAfter;
    const Id id = slot.id;
    releaseSlot(slot);
    endTransfer(id, std::move(result));
  }

  // Queues the slot's transfer for its next attempt after its wait (the
  // schedule's, but at least `atLeast`), and frees the slot.
  void retryLater(Slot& slot, const Error& reason, int status, milliseconds atLeast) {
    const Id id = slot.id;
    Entry& entry = *slot.entry;
    releaseSlot(slot);
    try {
      entry.sink->OnRetry(entry.attempts + 1, retries_.attemptsAllowed(), reason, status);
    } catch (...) {
    }
    retries_.Schedule(id, entry.attempts, atLeast);
  }

  void releaseSlot(Slot& slot) {
    slot.hop = Hop{};  // lets go of a gzip decoder's buffers now
    slot.entry = nullptr;
    free_.push_back(&slot);
    --running_;
  }

  void endTransfer(Id id, HttpResult result) {
    Entry& entry = entries_[id];
    entry.result = std::move(result);
    try {
      entry.sink->OnEnd(entry.result);
    } catch (...) {
    }
  }

  // Opens the gate of each host that a probe has now connected to (over TLS,
  // once its reply head is in: transfer_admission.h), ends every hop that
  // the pace rules end, and tells the link's meter how many hops share it
  // now.
  void afterPerform() {
    const auto now = Clock::now();
    for (auto& s : slots_) {
      Hop& hop = s->hop;
      if (!s->inMulti || !hop.connected) continue;
      if (s->probe && (hop.headDone || !IsHttpsUrl(s->current))) gates_.Opened(*s);
      if (auto why = pace_.Judge(hop.pace, now)) {
        hop.stalled = std::move(why);
        finishHop(*s, CURLE_OK);
      }
    }
    int sharing = 0;
    for (const auto& s : slots_) {
      if (s->inMulti && s->hop.connected) ++sharing;
    }
    link_.SetRunning(sharing);
    if (!firstByte_ && link_.total() > 0) firstByte_ = now;
  }

  // The run was asked to stop: every transfer ends now, stopped, whether it
  // runs (its connection is dropped), waits at a host's gate, waits for its
  // next attempt, or has not started.
  void stopAll() {
    for (auto& s : slots_) {
      if (!s->entry) continue;
      if (s->inMulti) {
        curl_multi_remove_handle(multi_.get(), s->curl.get());
        s->inMulti = false;
      }
      const Id id = s->id;
      HttpResult r = Failed(s->hop.heard ? HttpResult::Stage::kReadFailed : HttpResult::Stage::kSendFailed,
                            s->hop.heard ? s->hop.status : 0, s->current, "stopped");
      releaseSlot(*s);
      endStopped(id, std::move(r));
    }
    gates_ = HostGates{};  // nothing waits at a gate now
    for (const Id id : retries_.TakeAll()) {
      endStopped(id, Failed(HttpResult::Stage::kSendFailed, 0, entries_[id].url, "stopped"));
    }
    for (; next_ < entries_.size(); ++next_) {
      endStopped(next_, Failed(HttpResult::Stage::kSendFailed, 0, entries_[next_].url, "stopped"));
    }
  }

  void endStopped(Id id, HttpResult result) {
    result.stopped = true;
    endTransfer(id, std::move(result));
  }

  // Until the next retry is due or the next pace deadline, at most a second;
  // libcurl shortens it for its own timers.
  int pollTimeoutMs() const {
    const auto now = Clock::now();
    auto until = now + kLongestPoll;
    if (const auto due = retries_.NextDue()) until = std::min(until, *due);
    for (const auto& s : slots_) {
      if (s->inMulti && s->hop.connected) until = std::min(until, pace_.NextDeadline(s->hop.pace));
    }
    const auto left = std::chrono::ceil<milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, kLongestPoll.count()));
  }

  TransferSettings settings_;
  RetryQueue retries_;
  PaceRule pace_;
  LinkMeter link_;  // what the running hops bring together
  std::optional<Clock::time_point> firstByte_;       // when the set's first bytes came
  std::optional<std::chrono::microseconds> latency_;  // the least first-byte latency of a hop
  MultiHandle multi_;
  HeaderList headers_;
  std::vector<Entry> entries_;
  size_t next_ = 0;  // entries_ from here on have not started
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  HostGates gates_;
  int running_ = 0;  // slots taken
  int cap_ = 1;
  Stats stats_;
};

TransferSet::TransferSet(TransferSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}
TransferSet::~TransferSet() = default;
TransferSet::Id TransferSet::Add(std::string url, HttpBodySink& sink, TransferOptions options) {
  return impl_->Add(std::move(url), sink, options);
}
void TransferSet::Run() { impl_->Run(); }
const HttpResult& TransferSet::Result(Id id) const { return impl_->Result(id); }
int TransferSet::connectionCap() const { return impl_->cap(); }
TransferSet::Stats TransferSet::stats() const { return impl_->stats(); }

}  // namespace cdnlog::platform
