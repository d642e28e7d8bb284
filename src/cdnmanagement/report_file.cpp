#include "cdnmanagement/report_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "clog/clog.h"
#include "platform/fs.h"

namespace cdnlog::cdnmanagement {

namespace {

// Keys in the order the man page gives them.
using json = nlohmann::ordered_json;

// A text from outside as the log shows it.
std::string shown(const std::string& text) {
  std::string out;
  clog::AppendEscaped(out, text);
  return out;
}

json textOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(shown(text)); }

// Seconds to the millisecond: finer would be noise.
double seconds(double s) { return std::round(s * 1000) / 1000; }

// What a file system entry of mode `mode` is, as a message names it.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "no file";
}

const char* stateName(DayFileState state) {
  switch (state) {
    case DayFileState::kWritten: return "written";
    case DayFileState::kKept: return "kept";
    case DayFileState::kUntouched: break;
  }
  return "untouched";
}

json dayJson(const DayOutcome& day) {
  const DayDetail& d = day.detail;
  json failures = json::array();
  for (const FileFailure& f : d.failures) {
    failures.push_back({{"file", shown(f.file)}, {"reason", shown(f.reason)}});
  }
  return {
      {"date", shown(day.date())},
      {"complete", day.Complete()},
      {"listing_error", textOrNull(d.listingError)},
      {"day_file",
       {{"name", textOrNull(d.dayFile)},
        {"size", d.dayFileSize ? json(*d.dayFileSize) : json(nullptr)},
        {"state", stateName(d.dayFileState)},
        {"reason", textOrNull(d.dayFileReason)}}},
      {"files_listed", day.listed()},
      {"files_whole", d.whole},
      {"files_failed", day.failed()},
      {"failures", std::move(failures)},
      {"bytes_fetched", d.bytesFetched},
      {"bytes_written", d.bytesWritten},
      {"seconds",
       {{"listing", seconds(d.listingSeconds)},
        {"downloading", seconds(d.downloadingSeconds)},
        {"decompressing", seconds(d.decompressingSeconds)},
        {"merging", seconds(d.mergingSeconds)}}},
  };
}

}  // namespace

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string ReportText(const RunReport& report, const RunFacts& facts) {
  json days = json::array();
  for (const DayOutcome& day : report.days()) days.push_back(dayJson(day));
  const json doc = {
      {"version", facts.version},
      {"domain", shown(facts.domain)},
      {"started", Rfc3339(facts.started)},
      {"ended", Rfc3339(facts.ended)},
      {"exit_status", facts.exitStatus},
      {"interrupted", textOrNull(facts.interrupted)},
      {"days", std::move(days)},
  };
  // Every text is valid UTF-8 by now; "replace" only guards the dump.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

MaybeError WriteReportFile(const std::string& path, const std::string& text) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return Error("open " + path + ": is a directory");
  // Hidden and marked with the process, so that neither a reader looking for
  // the report nor another run writing the same report meets it.
  const std::string temp = dir + "." + base + "." + std::to_string(::getpid()) + ".part";
  platform::File file;
  if (auto err = platform::CreateFile(temp, file, false, 0644)) return err;
  MaybeError err = platform::WriteAll(file.fd(), text.data(), text.size(), temp);
  if (!err && ::fsync(file.fd()) != 0) err = SystemError("fsync", temp, errno);
  if (!err) err = file.Close(temp);
  if (!err) {
    // Never over a directory (an empty one would go) or a device: rename(2)
    // itself refuses only the first, and the name may have changed since
    // the run began.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      err = Error(path + " is " + kindOf(st.st_mode) + ", not a regular file; it is left as it is");
    } else if (::rename(temp.c_str(), path.c_str()) != 0) {
      err = platform::PathError("rename " + temp + " to", path, errno);
    }
  }
  if (err) {
    file.reset();
    platform::RemoveQuietly(temp);
  }
  return err;
}

MaybeError CheckReportTarget(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return Error(std::string(kindOf(st.st_mode)) + ", not a regular file");
}

}  // namespace cdnlog::cdnmanagement
