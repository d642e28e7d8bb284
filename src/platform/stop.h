// How a run is asked to stop: SIGTERM (a scheduler's time limit, `systemctl
// stop`, `kill`), SIGINT (Ctrl-C) or SIGHUP (the terminal went away).
//
// The first of them is a request, not an end: the handler notes which
// signal came and makes a descriptor readable (a pipe to ourselves), and
// whatever the run waits on, it waits on that descriptor beside: the
// transfer loop polls it with libcurl's sockets (TransferSettings::stopFd),
// and so does the wait for the directory's lock; the inflate workers and the
// merge ask StopRequested between one buffer or file and the next. So the
// run winds down through its own paths: nothing new starts, transfers end,
// its temporary files go, and the run report tells it. A second signal ends
// the process at once (_exit with 128 + its number), after writing the
// bytes given to SetLastWords (the status line's erasure), and nothing else.
//
// A signal that was ignored when the process started stays ignored: nohup
// means the hangup is not a stop, and a shell's background job takes no
// Ctrl-C.
//
// Thread-safety: CatchStopSignals and SetLastWords on the main thread before
// any other thread starts; the rest from any thread. Failure:
// CatchStopSignals returns an error when it cannot set up the pipe or a
// handler (the signals then keep the default action: they end the process).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.h"

namespace cdnlog::platform {

// Catches SIGTERM, SIGINT and SIGHUP (each unless ignored at start) as above.
MaybeError CatchStopSignals();

// The signal that asked the run to stop (its first), or 0.
int StopSignal();
inline bool StopRequested() { return StopSignal() != 0; }

// A descriptor that becomes readable once a stop is asked, and stays so;
// never read it. -1 before CatchStopSignals.
int StopFd();

// Waits up to `d` or until a stop is asked; true when one is.
bool WaitForStop(std::chrono::milliseconds d);

// Whether `fd` (a stop descriptor; -1: none) is readable now.
bool StopReadable(int fd);

// "SIGTERM", "SIGINT", "SIGHUP"; "signal N" for another.
std::string SignalName(int signal);

// Bytes (at most 32) that a second signal writes to `fd` before the process
// ends.
void SetLastWords(int fd, std::string_view bytes);

}  // namespace cdnlog::platform
