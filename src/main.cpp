// cdnlog: fetches a CDN domain's access logs for one or more days and merges
// each day into one file in the working directory.
#include <unistd.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "cli/flags.h"

using namespace cdnlog;

int main(int argc, char** argv) {
  // Read the command line; a bad one, or a request for help, ends the run
  // with status 2 before anything else happens.
  const std::vector<std::string> args(argv, argv + argc);
  const cli::ParseOutcome parsed = cli::ParseCommandLine(args, CDNLOG_DEFAULT_HOST);
  if (parsed.kind != cli::ParseOutcome::Kind::kOk) {
    const std::string& text = parsed.errorText;
    for (size_t off = 0; off < text.size();) {
      const ssize_t w = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    return 2;
  }
  // Keep the secret out of ps and /proc/PID/cmdline from here on.
  cli::WipeSecrets(argv, parsed.secretSpans);
  return 0;
}
