/*
 * Sorts failures into passing and lasting ones, and holds the transfers that wait for another
 * attempt. Schedule puts an id in a heap with the earliest due time on top; TakeDue moves due ids
 * to a first-in, first-out queue, which Next consults before the heap.
 */
#include "platform/transfer_retry.h"

namespace cdnlog::platform::transfer {

using std::chrono::milliseconds;

bool IsRetriedStatus(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

bool IsRetriedFault(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:  // a TLS handshake broken off (not a certificate's fault)
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

RetryQueue::RetryQueue(std::vector<milliseconds> delays, double spread,
                       milliseconds retryAfterCeiling)
    : schedule_(std::move(delays), spread, retryAfterCeiling) {
  std::random_device seed;
  rng_.seed(seed());
}

void RetryQueue::Schedule(Id id, int attempts, milliseconds atLeast) {
  waiting_.emplace(Clock::now() + schedule_.Wait(attempts, atLeast, rng_), id);
}

void RetryQueue::TakeDue(Clock::time_point now) {
  // A wait ending exactly at `now` counts as over. With waits ending at 3, 5 and 8 and `now` at 5,
  // the first two move, in that order, behind those already ready.
  while (!waiting_.empty() && waiting_.top().first <= now) {
    ready_.push_back(waiting_.top().second);
    waiting_.pop();
  }
}

std::optional<RetryQueue::Id> RetryQueue::Next(Clock::time_point now) const {
  if (!ready_.empty()) return ready_.front();
  // Only named, not moved: ready_ is still empty here, so PopReady needs a TakeDue first, which
  // with the same `now` puts this id in front.
  if (!waiting_.empty() && waiting_.top().first <= now) return waiting_.top().second;
  return std::nullopt;
}

std::vector<RetryQueue::Id> RetryQueue::TakeAll() {
  std::vector<Id> all(ready_.begin(), ready_.end());
  ready_.clear();
  for (; !waiting_.empty(); waiting_.pop()) all.push_back(waiting_.top().second);
  return all;
}

std::optional<Clock::time_point> RetryQueue::NextDue() const {
  // Ready transfers don't count here, so nothing can be returned while HasReady is true.
  if (waiting_.empty()) return std::nullopt;
  return waiting_.top().first;
}

}  // namespace cdnlog::platform::transfer
