// The access key pair when it is not on the command line. A key that -id or
// -secret does not give (the option absent; an option given with an empty
// value still counts as given) is taken from the environment,
// CDNLOG_ACCESS_KEY_ID / CDNLOG_ACCESS_KEY_SECRET (set and not empty), or
// else from the file `id` / `secret` in $CREDENTIALS_DIRECTORY (systemd's
// credentials; a missing file is no source). One trailing newline ("\n" or
// "\r\n") is not part of a value. With no source at all the key stays empty,
// as an absent option always left it.
//
// A credentials file is read only when it is a regular file (or a link to
// one), opened without blocking: a FIFO, a device, a socket or a directory is
// refused ("DIR/secret is not a regular file") before anything is read.
//
// Runs on the main thread before any other. Fails with an error for the
// caller to write to standard error (exit status 2) when a credentials file
// exists but cannot be read; the error names the file, never a value.
#pragma once

#include <functional>

#include "cli/flags.h"
#include "error.h"

namespace cdnlog::cli {

// Looks up an environment variable: its value, or nullptr when unset.
using GetEnv = std::function<const char*(const char*)>;

// Fills parsed.settings.accessKeyId / accessKeySecret where the command
// line did not give them (parsed.idGiven / secretGiven).
MaybeError ResolveKeyPair(ParseOutcome& parsed, const GetEnv& getEnv);

// Removes the variable `name` from the process's environment, having first
// overwritten its value in place: unsetenv alone drops the entry but leaves
// its bytes where they stood, and the initial environment block, which
// /proc/PID/environ shows, would still hold them. Not thread-safe (it
// changes the environment): call it before any other thread starts.
void RemoveFromEnvironment(const char* name);

// RemoveFromEnvironment of CDNLOG_ACCESS_KEY_ID and CDNLOG_ACCESS_KEY_SECRET,
// whether or not they were read: the run needs them no longer.
void ForgetKeyPairEnvironment();

// `value` less one trailing "\n" or "\r\n".
std::string WithoutTrailingNewline(std::string value);

}  // namespace cdnlog::cli
