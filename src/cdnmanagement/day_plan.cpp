// Names on disk are settled here, once per day, before any download: the
// later steps only ever write the names a plan allows.
#include "cdnmanagement/day_plan.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <optional>

#include "clog/clog.h"
#include "platform/http.h"

namespace cdnlog::cdnmanagement {

std::string localFileName(const std::string& logName) {
  const size_t slash = logName.rfind('/');
  return slash == std::string::npos ? logName : logName.substr(slash + 1);
}

std::string decompressedName(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string mergedName(const std::string& firstPiece, bool& ok) {
  std::vector<std::string> sp;
  size_t start = 0;
  while (true) {
    const size_t us = firstPiece.find('_', start);
    sp.push_back(firstPiece.substr(start, us == std::string::npos ? std::string::npos : us - start));
    if (us == std::string::npos) break;
    start = us + 1;
  }
  ok = sp.size() >= 2;
  if (!ok) return std::string();
  std::string dest;
  for (size_t i = 0; i + 2 < sp.size(); ++i) {
    if (i > 0) dest += '_';
    dest += sp[i];
  }
  return dest;
}

std::string temporaryName(const std::string& name) {
  constexpr size_t kNameMax = 255;  // NAME_MAX of every file system the tool writes on
  constexpr std::string_view kSuffix = ".part";
  if (1 + name.size() + kSuffix.size() <= kNameMax) return "." + name + std::string(kSuffix);
  // FNV-1a: stable across runs and builds, which is all this needs.
  uint64_t hash = 1469598103934665603ull;
  for (const unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tail = "~";
  for (int shift = 60; shift >= 0; shift -= 4) tail += kHex[(hash >> shift) & 0xf];
  tail += kSuffix;
  // Cut the prefix at a UTF-8 character's start, so that the name stays as
  // readable as the one it stands for.
  size_t keep = kNameMax - 1 - tail.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
  return "." + name.substr(0, keep) + tail;
}

std::string mergeTempName(const std::string& destName) { return temporaryName(destName); }

std::string downloadTempName(const std::string& name) { return temporaryName(name); }

namespace {

// The piece a downloaded name gives, if any: none for a name without "."
// (not decompressed) or for one that would decompress to "" (never created).
std::optional<std::string> pieceOf(const std::string& name) {
  if (name.find('.') == std::string::npos) return std::nullopt;
  std::string piece = decompressedName(name);
  if (piece.empty()) return std::nullopt;
  return piece;
}

// The first of an item's names, its download and then its piece, that is in
// `names`; null when neither is.
const std::string* firstIn(const std::set<std::string>& names, const std::string& name,
                           const std::optional<std::string>& piece) {
  if (names.count(name)) return &name;
  if (piece && names.count(*piece)) return &*piece;
  return nullptr;
}

}  // namespace

MaybeError dayFileName(const std::string& firstPiece, const std::set<std::string>& names,
                       std::string& destName) {
  bool ok = false;
  destName = mergedName(firstPiece, ok);
  if (!ok) {
    return Error("Cannot merge: " + firstPiece +
                 " has no \"_\" to derive the day file's name from; the downloaded files are kept");
  }
  if (destName.empty()) {
    return Error("Cannot merge: " + firstPiece +
                 " has a single \"_\", which leaves the day file no name; the downloaded files are kept");
  }
  // (The day's names are never hidden, as the temporary file's is.)
  if (names.count(destName)) {
    return Error("Cannot merge into " + destName + ": a file of this day also writes " + destName +
                 "; the downloaded files are kept");
  }
  return std::nullopt;
}

DayPlan planDay(const std::vector<LogItem>& itemSet, const std::set<std::string>& otherDays,
                const std::string& scheme) {
  DayPlan plan;
  plan.listed = itemSet.size();
  std::set<std::string> downloads;
  for (const LogItem& item : itemSet) {
    const std::string path = scheme + "://" + item.LogPath;
    // URLs in messages go without their query: a signed one is a credential.
    const std::string url = platform::UrlForMessage(path);
    // The item is left out, and the message of its error line says why.
    const auto skip = [&](std::string message) {
      plan.skipped.push_back({localFileName(item.LogName), std::move(message)});
    };
    if (item.LogName.find('\0') != std::string::npos) {
      skip("Skipped download of " + url + ": its name holds a NUL byte");
      continue;
    }
    if (clog::HasControlCharacter(item.LogName)) {
      skip("Skipped download of " + url + ": its name holds a control character");
      continue;
    }
    const std::string name = localFileName(item.LogName);
    if (name.empty()) {
      skip("Skipped download of " + url + ": its name ends in \"/\" and leaves no file name");
      continue;
    }
    if (name[0] == '.') {
      skip("Skipped download of " + url + ": " + name +
           " is a hidden name, which only the tool's own temporary files take");
      continue;
    }
    if (downloads.count(name)) {
      skip("Skipped download of " + url + ": another file of this day is also saved as " + name);
      continue;
    }
    const std::optional<std::string> piece = pieceOf(name);
    if (const std::string* taken = firstIn(otherDays, name, piece)) {
      skip("Skipped download of " + url + ": " + *taken +
           " is the day file of another day of this run");
      continue;
    }
    if (const std::string* taken = firstIn(plan.names, name, piece)) {
      skip("Skipped download of " + url + ": another file of this day also writes " + *taken);
      continue;
    }
    downloads.insert(name);
    plan.names.insert(name);
    if (piece) plan.names.insert(*piece);
    plan.fetches.push_back({path, name, item.LogSize});
  }

  // The day file takes its name from the first piece in name order: an item
  // that would write that name is left out. The first piece never does (the
  // day file's name is a shorter prefix of it), so leaving them out does not
  // rename the day. The merge's temporary file is hidden, a name no item
  // takes.
  std::optional<std::string> first;
  for (const auto& f : plan.fetches) {
    const auto piece = pieceOf(f.name);
    if (piece && (!first || *piece < *first)) first = piece;
  }
  bool ok = false;
  const std::string dest = first ? mergedName(*first, ok) : std::string();
  if (!ok || dest.empty()) return plan;
  plan.dayFile = dest;
  const std::set<std::string> reserved = {dest};
  std::erase_if(plan.fetches, [&](const DayPlan::Fetch& f) {
    const auto piece = pieceOf(f.name);
    const std::string* hit = firstIn(reserved, f.name, piece);
    if (!hit) return false;
    const auto skip = [&](std::string message) { plan.skipped.push_back({f.name, std::move(message)}); };
    skip("Skipped download of " + platform::UrlForMessage(f.path) + ": " + *hit +
         " is reserved for this day's merged file");
    plan.names.erase(f.name);
    if (piece) plan.names.erase(*piece);
    return true;
  });
  return plan;
}

}  // namespace cdnlog::cdnmanagement
