// fakecloud: runs the local stand-in for the cloud service until SIGINT or
// SIGTERM, for the demo and for manual runs of the tool.
//
//   fakecloud --root DIR --id ID --secret SECRET [--port N] [--port-file FILE]
//             [--log-host HOST[:PORT]] [--page-size N]
//
// --log-host puts another server's address into each LogPath, so that the
// files are fetched from it (a benchmark serves them with a real web server
// that maps /logs/ onto the same tree). --page-size lists a day in pages of
// N files, as the service does with a long listing.
//
// The secret may come from FAKECLOUD_SECRET instead of --secret. Prints
// "fakecloud listening on 127.0.0.1:PORT" once it accepts connections, logs
// one line per request to standard error, and exits 0 after a clean stop,
// 2 for a bad command line, 1 when it cannot serve.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "fakecloud/fakecloud.h"

namespace {

constexpr char kUsage[] =
    "usage: fakecloud --root DIR --id ID --secret SECRET [--port N] [--port-file FILE]\n"
    "                 [--log-host HOST[:PORT]] [--page-size N]\n"
    "  --root DIR        one directory per domain, one per day below it, log files below that\n"
    "  --id ID           the access key id that calls must carry\n"
    "  --secret SECRET   the access key secret (or the environment variable FAKECLOUD_SECRET)\n"
    "  --port N          the port on 127.0.0.1 (default: any free port)\n"
    "  --port-file FILE  write the port there once listening\n"
    "  --log-host HOST[:PORT]\n"
    "                    the address written into each LogPath (default: this server's);\n"
    "                    the files are then fetched from there, under /logs/<domain>/<day>/\n"
    "  --page-size N     list a day in pages of N files (default: all in one reply)\n";

int usageError(const std::string& message) {
  std::cerr << "fakecloud: " << message << "\n" << kUsage;
  return 2;
}

// Writes the port under a temporary name first, so that a reader polling for
// the file never sees it half written.
bool writePortFile(const std::string& path, int port) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fprintf(f, "%d\n", port) > 0;
  if (std::fclose(f) != 0 || !ok) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string describe(const fakecloud::RecordedRequest& r) {
  std::string line = "fakecloud: " + r.method + " " + r.target + " -> " + std::to_string(r.status);
  if (r.viaProxy) line += " (proxied)";
  if (r.isApi) line += r.verdict.empty() ? " accepted" : " " + r.verdict;
  return line + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    std::string value;
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usageError("option needs a value: " + arg);
    }
    if (arg != "--root" && arg != "--id" && arg != "--secret" && arg != "--port" &&
        arg != "--port-file" && arg != "--log-host" && arg != "--page-size") {
      return usageError("unknown option: " + arg);
    }
    values[arg] = value;
  }

  // An empty id or secret is allowed when given: a client without a key pair
  // signs with empty ones.
  fakecloud::Options opts;
  opts.root = values["--root"];
  opts.accessKeyId = values["--id"];
  if (opts.root.empty()) return usageError("--root is required");
  if (values.count("--id") == 0) return usageError("--id is required");
  if (values.count("--secret") != 0) {
    opts.accessKeySecret = values["--secret"];
  } else if (const char* env = std::getenv("FAKECLOUD_SECRET")) {
    opts.accessKeySecret = env;
  } else {
    return usageError("--secret or FAKECLOUD_SECRET is required");
  }
  if (values.count("--port") != 0) {
    const std::string& p = values["--port"];
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), opts.port);
    if (ec != std::errc() || end != p.data() + p.size() || opts.port < 0 || opts.port > 65535) {
      return usageError("bad port: " + p);
    }
  }

  int pageSize = 0;
  if (values.count("--page-size") != 0) {
    const std::string& n = values["--page-size"];
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), pageSize);
    if (ec != std::errc() || end != n.data() + n.size() || pageSize < 1) {
      return usageError("bad page size: " + n);
    }
  }

  // Block the stop signals before any thread exists, so that every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  fakecloud::Server server(opts);
  if (values.count("--log-host") != 0) {
    if (values["--log-host"].empty()) return usageError("--log-host needs a host");
    server.SetLogHost(values["--log-host"]);
  }
  server.SetApiPageSize(pageSize);
  server.SetRequestLogger([](const fakecloud::RecordedRequest& r) {
    const std::string line = describe(r);
    // One write per line, so that lines of concurrent requests never mix.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  });
  if (auto err = server.Start()) {
    std::cerr << err->message << "\n";
    return 1;
  }
  if (values.count("--port-file") != 0 && !writePortFile(values["--port-file"], server.port())) {
    std::cerr << "fakecloud: cannot write " << values["--port-file"] << "\n";
    server.Stop();
    return 1;
  }
  std::cout << "fakecloud listening on " << server.hostPort() << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.Stop();
  return 0;
}
