// The two records a TransferSet (transfer_set.h) keeps of its transfers: an
// Entry for each transfer added, and a Slot for each one running. Shared by
// the loop (transfer_set.cpp) and its admission rules (transfer_admission.h).
// Used on the loop's thread only.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/http.h"
#include "platform/transfer_reply.h"
#include "platform/transfer_set.h"

namespace cdnlog::platform::transfer {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// One added transfer. While it waits, this is all it holds.
struct Entry {
  std::string url;
  HttpBodySink* sink = nullptr;
  TransferOptions options;
  int attempts = 0;  // started so far
  HttpResult result;
};

// A running transfer: an easy handle, reused by one transfer after another.
struct Slot {
  EasyHandle curl;
  char errbuf[CURL_ERROR_SIZE] = {};
  TransferSet::Id id = 0;
  Entry* entry = nullptr;
  bool lastAttempt = true;
  std::string current;  // the hop's URL
  std::string referer;
  std::string proxy;
  int followed = 0;  // redirects followed in this attempt
  std::string gateKey;
  bool probe = false;    // the first hop to its host; others wait for it to connect
  bool lookup = false;   // the probe holds one of the turns to look a name up
  bool inMulti = false;  // its hop is on the multi handle
  Hop hop;
};

}  // namespace cdnlog::platform::transfer
