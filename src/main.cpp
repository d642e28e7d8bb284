// cdnlog: fetches a CDN domain's access logs for one or more days and merges
// each day into one file in the working directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "build_config.h"
#include "cdnmanagement/logmanagement.h"
#include "cdnmanagement/report_file.h"
#include "cdnmanagement/run_report.h"
#include "cli/credentials.h"
#include "cli/flags.h"
#include "clog/clog.h"
#include "clog/status_line.h"
#include "exit.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/tls.h"
#include "platform/stop.h"
#include "platform/wipe.h"

using namespace cdnlog;

namespace {

// Opens each of standard input, output and error that the caller left closed
// on /dev/null. Otherwise the first file or socket the run opens would take
// descriptor 1 (or 2), and log lines would be written into it.
void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor, which is this one: the lower
    // ones are open by now.
    const int got = ::open("/dev/null", O_RDWR);
    if (got != fd) std::_Exit(1);  // no /dev/null: writing on could land anywhere
  }
}

// A day runs up to 64 transfers at once, each with a socket and a file open
// (fewer when the limit is low): let it use every descriptor the hard limit
// allows.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Writes the run report, if -report asked for one; where it cannot, one
// [ERROR] line says why (the exit status stays what the run earned).
// `interrupted`: the signal that stopped the run, if one did.
void writeReport(const cli::Settings& settings, const cdnmanagement::RunReport& report,
                 std::chrono::system_clock::time_point started, int status,
                 const std::string& interrupted = "") {
  if (settings.reportFile.empty()) return;
  const cdnmanagement::RunFacts facts{CDNLOG_VERSION, settings.domainName, started,
                                      std::chrono::system_clock::now(), status, interrupted};
  if (MaybeError err = cdnmanagement::WriteReportFile(settings.reportFile,
                                                      cdnmanagement::ReportText(report, facts))) {
    clog::Error("Cannot write the run report " + settings.reportFile + ": " + err->message);
  }
}

// The run was asked to stop by `signal`, and its steps have wound down
// (transfers ended, temporary files removed, every whole download kept):
// the status line goes, the report tells it, and one line says what stands.
// `days` is how many days the command line asked for.
int endInterrupted(int signal, const cli::Settings& settings, const cdnmanagement::RunReport& report,
                   std::chrono::system_clock::time_point started, size_t days) {
  clog::statusLine.Finish();
  const int status = 128 + signal;
  const std::string name = platform::SignalName(signal);
  writeReport(settings, report, started, status, name);
  std::string what;
  if (std::string incomplete = report.FailedDays(); !incomplete.empty()) {
    what = "incomplete: " + incomplete;
  }
  if (const size_t notStarted = days - report.days().size(); notStarted > 0) {
    if (!what.empty()) what += "; ";
    what += "not started: " + std::to_string(notStarted) + (notStarted == 1 ? " day" : " days");
  }
  if (what.empty()) what = "every day was run";
  clog::Error("Interrupted by " + name +
              "; the day files written and the downloads that arrived whole are kept, the "
              "temporary files removed; " + what);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::system_clock::now();
  // Before anything opens a file.
  openClosedStandardDescriptors();
  // Under systemd with standard output on the journal, each log line carries
  // its priority for the journal to file it under; elsewhere lines stay bare.
  clog::logToConsole.UseSyslogPriorities(
      clog::IsJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM")));
  // The key pair will live in this process's memory: no core file may hold
  // it, nor may another process of this user read it (/proc/PID/mem, environ).
  ::prctl(PR_SET_DUMPABLE, 0);

  // Read the command line; a bad one, or a request for help, ends the run
  // with status 2 before anything else happens; -version, with status 0.
  std::vector<std::string> args(argv, argv + argc);
  cli::ParseOutcome parsed = cli::ParseCommandLine(args, CDNLOG_DEFAULT_HOST, CDNLOG_DEFAULT_SCHEME);
  for (std::string& arg : args) platform::Wipe(arg);  // the copy of a -secret among them
  if (parsed.kind == cli::ParseOutcome::Kind::kVersion) {
    cli::WipeSecrets(argv, parsed.secretSpans);
    clog::WriteQuietly(STDOUT_FILENO, "cdnlog " CDNLOG_VERSION "\n");
    return 0;
  }
  if (parsed.kind != cli::ParseOutcome::Kind::kOk) {
    clog::WriteQuietly(STDERR_FILENO, parsed.errorText);
    return 2;
  }

  // Keep the secret out of ps and /proc/PID/cmdline from here on (also one
  // that stands among the arguments after the options, which are ignored).
  cli::WipeSecrets(argv, parsed.secretSpans);

  // A -report that names a directory or a device is a slip on the command
  // line: said now, before any request, rather than after a night's work
  // (and what it names is never replaced). So is a -cacert bundle that
  // cannot serve: found now, not at the first handshake, where it would
  // look like the server's fault.
  const auto badValue = [&](std::string_view flag, const std::string& value, const Error& why) {
    clog::WriteQuietly(STDERR_FILENO, cli::InvalidValue(flag, value, why.message) + "\n" +
                                          cli::Usage(argc > 0 ? argv[0] : "", CDNLOG_DEFAULT_HOST,
                                                     CDNLOG_DEFAULT_SCHEME));
    return 2;
  };
  if (MaybeError err = cdnmanagement::CheckReportTarget(parsed.settings.reportFile)) {
    return badValue("report", parsed.settings.reportFile, *err);
  }
  if (const std::string& caFile = parsed.settings.caFile; !caFile.empty()) {
    if (MaybeError err = platform::CheckCaFile(caFile)) return badValue("cacert", caFile, *err);
  }

  // A key the command line does not give comes from the environment or the
  // credentials directory; one that is there but cannot be read ends the
  // run as a bad command line does, before any request.
  // The key pair's variables then leave the environment, their values wiped.
  MaybeError keyError = cli::ResolveKeyPair(parsed, [](const char* name) { return std::getenv(name); });
  cli::ForgetKeyPairEnvironment();
  if (keyError) {
    clog::WriteQuietly(STDERR_FILENO, keyError->message + "\n");
    return 2;
  }
  const cli::Settings& settings = parsed.settings;

  // Process set-up: a standard output closed by its reader must not kill the
  // run (its lines are then lost, the files are not), nor may a file-size
  // limit (the write that passes it fails, and that file's failure is
  // logged); the HTTP library is initialised once, before any thread.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  raiseOpenFileLimit();
  platform::HttpGlobalInit();

  // SIGTERM, SIGINT and SIGHUP ask the run to stop: whatever it waits on, it
  // waits on that too, ends its day where it stands and reports it; a second
  // one ends it at once. Where they cannot be caught they end it as before.
  if (MaybeError err = platform::CatchStopSignals()) {
    clog::Error("Cannot catch the signals that stop a run: " + err->message +
                "; a signal ends the run at once");
  }
  const std::vector<std::string>& dates = parsed.dateList;
  cdnmanagement::RunReport report;

  // One run per working directory at a time: a second one waits here until
  // the first has ended, so that neither removes or replaces the other's
  // files. The lock goes with the process.
  platform::DirectoryLock directoryLock;
  if (MaybeError err = directoryLock.Acquire(
          [] { clog::Info("Another run is working in this directory; waiting for it to finish"); },
          platform::StopFd())) {
    if (const int signal = platform::StopSignal()) {
      return endInterrupted(signal, settings, report, started, dates.size());
    }
    clog::Error("Cannot lock the working directory against other runs: " + err->message +
                "; going on without the lock");
  }

  // The run's one manager: endpoint (a port from 1 to 65535, as parsed) and key pair.
  auto lm = cdnmanagement::NewLogManager();
  lm->SetDomain(settings.server, static_cast<int32_t>(settings.port));
  lm->SetAppInfo(settings.accessKeyId, settings.accessKeySecret);
  lm->SetTransport(settings.scheme, {settings.caFile, settings.scheme == "https"});
  platform::Wipe(parsed.settings.accessKeyId);  // the request holds the one copy from here on
  platform::Wipe(parsed.settings.accessKeySecret);

  // On a terminal, a status line on standard error shows the run's progress;
  // anywhere else nothing of it is written.
  if (clog::StatusLine::WantedOn(STDERR_FILENO, std::getenv("TERM"))) {
    clog::statusLine.Enable(clog::logToConsole, STDERR_FILENO, ::isatty(STDOUT_FILENO) == 1);
    platform::SetLastWords(STDERR_FILENO, "\r\x1b[K");  // a second signal erases it too
  }
  // A fatal failure ends the run at once; it still erases the status line.
  AtFatalExit([](int, const std::string&) { clog::statusLine.Finish(); });

  // The days, one after the other. A day whose listing cannot be read is
  // wholly missing; the day's flow counts the files it lists and those that
  // did not reach its day file. A fatal failure on the way still writes the
  // report of the days so far, the day it stopped in incomplete.
  AtFatalExit([&](int status, const std::string& why) {
    report.Stopped(why);
    writeReport(settings, report, started, status);
  });
  for (size_t i = 0; i < dates.size() && !platform::StopRequested(); ++i) {
    const std::string& date = dates[i];
    cdnmanagement::DayOutcome& outcome = report.StartDay(date);
    clog::statusLine.StartDay(date, i + 1, dates.size());
    clog::Info("Starting download log in " + date + "...");
    MaybeError err = lm->DownloadLogOneDay(settings.domainName, date, outcome);
    if (outcome.detail.interrupted) break;
    if (err) {
      outcome.ListingUnreadable();
      clog::Error("Cannot read the listing of " + date + ": " + err->message);
    } else {
      clog::Info("Download log in " + date + " finished");
    }
    outcome.End();
  }

  // A stop that came before this point ends the run as interrupted, days
  // done or not; one that comes later finds the run ending anyway, and the
  // report it writes tells its status.
  if (const int signal = platform::StopSignal()) {
    return endInterrupted(signal, settings, report, started, dates.size());
  }

  // The run's outcome: a day that did not come home whole is no success.
  // The summary is the last [ERROR] line before "Done", after the report's
  // own where it cannot be written.
  clog::statusLine.Finish();
  const bool incomplete = report.AnyFailed();
  const int status = incomplete ? 3 : 0;
  writeReport(settings, report, started, status);
  if (incomplete) clog::Error("Some days are incomplete: " + report.FailedDays());
  clog::Info("Done");
  return status;
}
