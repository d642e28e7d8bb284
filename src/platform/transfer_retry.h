// Which failures of a transfer are tried again, and when: the retry schedule
// of a TransferSet (transfer_set.h).
//
// What may pass is tried again: no connection (lookup, refused, timed out),
// a connection cut before the reply or the body ended, a stall, and the
// statuses a busy or restarting server gives (408, 429, 500, 502, 503, 504).
// The waits before the second, third, ... attempt come from a schedule
// (1, 2, 4 s by default), each scaled by a random factor so that transfers
// that failed together do not all come back at once; a Retry-After makes a
// wait at least what it asks, up to a ceiling; a shortage of local ports
// makes it at least the time closed connections hold their ports.
//
// A transfer that waits holds no slot: it is a timer here, and comes back
// ahead of the transfers that have not started yet once its wait is over.
//
// Thread-safety: used on the loop's thread only. Failure: none.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <utility>
#include <vector>

#include "platform/retry_schedule.h"

namespace cdnlog::platform::transfer {

using Clock = std::chrono::steady_clock;

// Replies that a busy or restarting server gives and that may pass.
bool IsRetriedStatus(long status);

// Transfer faults that may pass: no connection (lookup, refused, timed
// out), or one cut before the reply or the body ended.
bool IsRetriedFault(CURLcode code);

class RetryQueue {
 public:
  using Id = size_t;

  // `delays`: the waits before the second, third, ... attempt; `spread`:
  // each is scaled by a random factor in [1 - spread, 1 + spread];
  // `retryAfterCeiling`: the most a Retry-After may ask.
  RetryQueue(std::vector<std::chrono::milliseconds> delays, double spread,
             std::chrono::milliseconds retryAfterCeiling);

  // Attempts a transfer gets in all.
  int attemptsAllowed() const { return schedule_.attempts(); }

  // The wait a Retry-After asks for (nothing: none), held to the ceiling.
  std::chrono::milliseconds RetryAfterWait(std::optional<std::chrono::milliseconds> asked) const {
    return schedule_.RetryAfterWait(asked);
  }

  // Queues transfer `id`, whose attempt `attempts` (1, 2, ...) failed, to be
  // started again after the schedule's wait, or at least `atLeast`.
  void Schedule(Id id, int attempts, std::chrono::milliseconds atLeast);

  // Moves the transfers whose wait is over to the ready queue.
  void TakeDue(Clock::time_point now);

  // The transfer to start next among the retries: one that is ready, or one
  // whose wait is over by `now`; nothing when none is.
  std::optional<Id> Next(Clock::time_point now) const;
  // Takes the ready one that Next named (call TakeDue first).
  void PopReady() { ready_.pop_front(); }
  bool HasReady() const { return !ready_.empty(); }

  // When the next wait ends, if any transfer waits.
  std::optional<Clock::time_point> NextDue() const;

  // No transfer waits or is ready.
  bool empty() const { return ready_.empty() && waiting_.empty(); }

  // Takes every transfer that waits or is ready, leaving the queue empty.
  std::vector<Id> TakeAll();

 private:
  using Timer = std::pair<Clock::time_point, Id>;

  RetrySchedule schedule_;
  std::deque<Id> ready_;  // retries whose wait is over, to start before new transfers
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> waiting_;
  std::minstd_rand rng_;
};

}  // namespace cdnlog::platform::transfer
