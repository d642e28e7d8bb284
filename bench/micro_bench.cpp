// cdnlog_bench: measurements of the tool's hot paths on libbenchmark, each
// on data that looks like a real day's logs:
//
//   GzipReader      a 64 MiB log gzipped by zlib -6 (one member, and 16), read
//                   from a file in the page cache into /dev/null or a file;
//                   beside it zlib's gzread on the same input, and a sweep of
//                   the reader's buffer sizes; and a small file (256 KiB of
//                   log, one reader per pass) for the cost per file
//   GzipBody        the same 64 MiB gzip body pushed through GzipBodyDecoder
//                   in pieces as libcurl hands them over, into /dev/null
//   GzipSizeScanner 64 MiB of gzip data (copies of that log, 16 members
//                   each) fed to the size scanner in pieces as libcurl hands
//                   them over: what the transfer loop pays per byte to learn
//                   a download's plain size; its rate is of gzip bytes
//   CopyAll         a 256 MiB piece appended to a fresh day file
//                   (copy_file_range), beside a plain read/write loop
//   Decode listing  the API reply listing 10,000 files, decoded into records
//   Per file        what a day of many small files costs beyond its bytes:
//                   starting and joining one thread per file, and N small
//                   gzip files decompressed one thread each, all at once (as
//                   the log manager does), against the same files on one
//                   thread
//
// Rates are of decompressed (plain) bytes per second of wall time; "G/s" is
// GiB/s. Scratch files live in a directory under $TMPDIR (or /tmp), which
// should be on the disk the tool writes to; it is removed at exit. Any
// failure aborts the run with a message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access_log.h"
#include "cloud/response/DescribeCdnDomainLogsResponse.h"
#include "platform/fs.h"
#include "platform/gzip.h"
#include "platform/gzip_body.h"
#include "platform/gzip_size.h"

namespace {

using cdnlog::platform::File;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kGzipPlainSize = 64 * kMiB;
constexpr std::size_t kCopySize = 256 * kMiB;

// kWarmNote: the benchmarks that write files make one untimed pass first.
// On a virtual machine, memory the guest has not touched for a while costs
// the host a fault per page on first use (here about 2 s per GiB against
// 0.3 s once warm); without the warm-up, a pass that lands on such memory
// makes its whole measurement, as slow passes set the iteration count to 1.
// What is measured is the steady state: page-cache pages reused.

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cdnlog_bench: %s\n", what.c_str());
  std::exit(1);
}

void check(const cdnlog::MaybeError& err, const std::string& what) {
  if (err) die(what + ": " + err->message);
}

// The scratch directory, made on first use and removed at exit.
class Scratch {
 public:
  static Scratch& get() {
    static Scratch s;
    return s;
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/cdnlog-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a scratch directory in " + tmpl);
    dir_ = tmpl;
  }
  std::string dir_;
};

void writeFile(const std::string& path, const std::string& data) {
  File f;
  check(cdnlog::platform::CreateFile(path, f), "create");
  check(cdnlog::platform::WriteAll(f.fd(), data.data(), data.size(), path), "write");
  check(f.Close(path), "close");
}

File openRead(const std::string& path) {
  File f;
  check(cdnlog::platform::OpenForReading(path, f), "open");
  return f;
}

File openDevNull() {
  File f(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!f.valid()) die("cannot open /dev/null");
  return f;
}

// gzip -6 as zlib does it, one member per slice of the text.
std::string gzipMembers(const std::string& plain, int members) {
  std::string out;
  const std::size_t slice = (plain.size() + members - 1) / members;
  for (std::size_t at = 0; at < plain.size(); at += slice) {
    const std::size_t n = std::min(slice, plain.size() - at);
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      die("deflateInit2");
    }
    const std::size_t base = out.size();
    out.resize(base + deflateBound(&zs, n));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data() + at));
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + base);
    zs.avail_out = static_cast<uInt>(out.size() - base);
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) die("deflate");
    out.resize(base + zs.total_out);
    deflateEnd(&zs);
  }
  return out;
}

const std::string& plainText() {
  static const std::string plain = cdnlog::bench::AccessLogText(kGzipPlainSize);
  return plain;
}

// The gzipped log with `members` members, as a file; made once per count.
const std::string& gzipFile(int members) {
  static std::vector<std::string> paths(64);
  std::string& path = paths.at(static_cast<std::size_t>(members));
  if (path.empty()) {
    path = Scratch::get().file("log-" + std::to_string(members) + ".gz");
    writeFile(path, gzipMembers(plainText(), members));
  }
  return path;
}

off_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) die("stat " + path);
  return st.st_size;
}

void rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) die("lseek");
}

// An output file made empty before each pass, as the tool's files start.
void truncate(int fd) {
  if (::ftruncate(fd, 0) != 0) die("ftruncate");
  rewind(fd);
}

void setRates(benchmark::State& state, const std::string& gz) {
  const std::size_t plain = plainText().size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain));
  state.counters["ratio"] = static_cast<double>(plain) / static_cast<double>(fileSize(gz));
}

void BM_GzipReaderToDevNull(benchmark::State& state) {
  const std::string& gz = gzipFile(static_cast<int>(state.range(0)));
  File in = openRead(gz);
  File out = openDevNull();
  for (auto _ : state) {
    rewind(in.fd());
    cdnlog::platform::GzipReader reader(in.fd());
    check(reader.ReadHeader(), "header");
    check(reader.CopyTo(out.fd()), "copy");
  }
  setRates(state, gz);
}
BENCHMARK(BM_GzipReaderToDevNull)
    ->ArgName("members")
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_GzipReaderToFile(benchmark::State& state) {
  const std::string& gz = gzipFile(static_cast<int>(state.range(0)));
  File in = openRead(gz);
  const std::string outPath = Scratch::get().file("piece");
  File out;
  check(cdnlog::platform::CreateFile(outPath, out), "create");
  auto pass = [&] {
    cdnlog::platform::GzipReader reader(in.fd());
    check(reader.ReadHeader(), "header");
    check(reader.CopyTo(out.fd()), "copy");
  };
  pass();  // warm-up: see kWarmNote
  for (auto _ : state) {
    state.PauseTiming();
    truncate(out.fd());
    rewind(in.fd());
    state.ResumeTiming();
    pass();
  }
  if (static_cast<std::size_t>(fileSize(outPath)) != plainText().size()) {
    die("the reader wrote the wrong size");
  }
  setRates(state, gz);
}
BENCHMARK(BM_GzipReaderToFile)
    ->ArgName("members")
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reader with other buffer sizes (KiB of input, KiB of output), to /dev/null.
void BM_GzipReaderBuffers(benchmark::State& state) {
  const std::string& gz = gzipFile(1);
  File in = openRead(gz);
  File out = openDevNull();
  const auto inSize = static_cast<std::size_t>(state.range(0)) * 1024;
  const auto outSize = static_cast<std::size_t>(state.range(1)) * 1024;
  for (auto _ : state) {
    rewind(in.fd());
    cdnlog::platform::GzipReader reader(in.fd(), inSize, outSize);
    check(reader.ReadHeader(), "header");
    check(reader.CopyTo(out.fd()), "copy");
  }
  setRates(state, gz);
}
BENCHMARK(BM_GzipReaderBuffers)
    ->ArgNames({"inKiB", "outKiB"})
    ->Args({64, 64})
    ->Args({256, 256})
    ->Args({1024, 1024})
    ->Args({256, 4096})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// A small log file (256 KiB of text, about 30 KB gzipped), read with a fresh
// reader per pass as each decompression task does: the fixed cost per file
// (buffers, fstat, the first reads) next to the inflating.
void BM_GzipReaderSmallFile(benchmark::State& state) {
  static const std::string path = [] {
    const std::string p = Scratch::get().file("small.gz");
    writeFile(p, gzipMembers(cdnlog::bench::AccessLogText(256 * 1024, 3), 1));
    return p;
  }();
  File in = openRead(path);
  File out = openDevNull();
  for (auto _ : state) {
    rewind(in.fd());
    cdnlog::platform::GzipReader reader(in.fd());
    check(reader.ReadHeader(), "header");
    check(reader.CopyTo(out.fd()), "copy");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 256 * 1024));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GzipReaderSmallFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A "Content-Encoding: gzip" body decoded as it arrives: the gzipped log in
// pieces of the given KiB (libcurl hands over up to its receive buffer,
// 512 KiB here, and 16 KiB pieces are common), each plain chunk written to
// /dev/null as the download sink writes its file.
void BM_GzipBodyDecoder(benchmark::State& state) {
  static std::vector<std::string> bodies(64);
  const auto members = static_cast<std::size_t>(state.range(0));
  std::string& body = bodies.at(members);
  if (body.empty()) body = gzipMembers(plainText(), static_cast<int>(members));
  const auto piece = static_cast<std::size_t>(state.range(1)) * 1024;
  File out = openDevNull();
  for (auto _ : state) {
    cdnlog::platform::GzipBodyDecoder decoder([&](const char* data, std::size_t size) {
      check(cdnlog::platform::WriteAll(out.fd(), data, size, "null"), "write");
      return true;
    });
    for (std::size_t at = 0; at < body.size(); at += piece) {
      check(decoder.Write(body.data() + at, std::min(piece, body.size() - at)), "body");
    }
    check(decoder.Finish(), "finish");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plainText().size()));
}
BENCHMARK(BM_GzipBodyDecoder)
    ->ArgNames({"members", "pieceKiB"})
    ->Args({1, 16})
    ->Args({1, 512})
    ->Args({16, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The size scanner over 64 MiB of gzip data as it arrives in pieces of the
// given KiB (the tool's receive buffer is 64 KiB), every member boundary
// found: the guess is checked against the plain size.
void BM_GzipSizeScanner(benchmark::State& state) {
  struct Input {
    std::string gz;
    std::uint64_t plain = 0;
  };
  static const Input input = [] {
    const std::string log = gzipMembers(plainText(), 16);
    Input in;
    while (in.gz.size() < 64 * kMiB) {
      in.gz += log;
      in.plain += plainText().size();
    }
    return in;
  }();
  const std::string& data = input.gz;
  const auto piece = static_cast<std::size_t>(state.range(0)) * 1024;
  for (auto _ : state) {
    cdnlog::platform::GzipSizeScanner scanner;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      scanner.Feed(data.data() + at, std::min(piece, data.size() - at));
    }
    if (scanner.Guess() != input.plain) die("the size scanner guessed wrong");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_GzipSizeScanner)
    ->ArgName("pieceKiB")
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reference: zlib's own gzip reader on the same file, to /dev/null.
void BM_ZlibGzreadToDevNull(benchmark::State& state) {
  const std::string& gz = gzipFile(1);
  File out = openDevNull();
  std::unique_ptr<char[]> buf(new char[256 * 1024]);
  for (auto _ : state) {
    gzFile f = gzopen(gz.c_str(), "rb");
    if (f == nullptr) die("gzopen");
    gzbuffer(f, 256 * 1024);
    for (;;) {
      const int n = gzread(f, buf.get(), 256 * 1024);
      if (n < 0) die("gzread");
      if (n == 0) break;
      check(cdnlog::platform::WriteAll(out.fd(), buf.get(), static_cast<std::size_t>(n), "null"),
            "write");
    }
    gzclose(f);
  }
  setRates(state, gz);
}
BENCHMARK(BM_ZlibGzreadToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

// A decompressed piece, for the copy benchmarks; made once.
const std::string& pieceFile() {
  static std::string path;
  if (path.empty()) {
    path = Scratch::get().file("piece-src");
    writeFile(path, cdnlog::bench::AccessLogText(kCopySize, 7));
  }
  return path;
}

void BM_CopyAll(benchmark::State& state) {
  const std::string& src = pieceFile();
  const auto size = static_cast<std::size_t>(fileSize(src));
  File in = openRead(src);
  const std::string dst = Scratch::get().file("day");
  File out;
  check(cdnlog::platform::CreateFile(dst, out), "create");
  check(cdnlog::platform::CopyAll(in.fd(), src, out.fd(), dst), "CopyAll");  // kWarmNote
  for (auto _ : state) {
    state.PauseTiming();
    truncate(out.fd());
    rewind(in.fd());
    state.ResumeTiming();
    check(cdnlog::platform::CopyAll(in.fd(), src, out.fd(), dst), "CopyAll");
  }
  if (static_cast<std::size_t>(fileSize(dst)) != size) die("CopyAll copied the wrong size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CopyAll)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a merge without copy_file_range costs: read and write through a buffer.
void BM_ReadWriteCopy(benchmark::State& state) {
  const std::string& src = pieceFile();
  const auto size = static_cast<std::size_t>(fileSize(src));
  File in = openRead(src);
  const std::string dst = Scratch::get().file("day-rw");
  File out;
  check(cdnlog::platform::CreateFile(dst, out), "create");
  const auto bufSize = static_cast<std::size_t>(state.range(0)) * 1024;
  std::unique_ptr<char[]> buf(new char[bufSize]);
  auto pass = [&] {
    for (;;) {
      const ssize_t n = ::read(in.fd(), buf.get(), bufSize);
      if (n < 0) die("read");
      if (n == 0) break;
      check(cdnlog::platform::WriteAll(out.fd(), buf.get(), static_cast<std::size_t>(n), dst),
            "write");
    }
  };
  pass();  // kWarmNote
  for (auto _ : state) {
    state.PauseTiming();
    truncate(out.fd());
    rewind(in.fd());
    state.ResumeTiming();
    pass();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadWriteCopy)
    ->ArgName("bufKiB")
    ->Arg(128)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A listing reply as the service sends it, `items` files long.
std::string listingReply(int items) {
  std::string body = R"({"DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":[)";
  for (int i = 0; i < items; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) body += ',';
    body += R"({"EndTime":"2015-01-01T01:00:00Z","LogName":"www.example.com_2015_01_01_)" + n +
            R"(.gz","LogPath":"logs.example.com/v1/www.example.com/2015_01_01/)"
            R"(www.example.com_2015_01_01_)" +
            n + R"(.gz?Expires=1420160400&KeyId=abc&Signature=Zm9vYmFyYmF6cXV4","LogSize":)" +
            std::to_string(1000000 + i) + R"(,"StartTime":"2015-01-01T00:00:00Z"})";
  }
  body += R"(]},"DomainName":"www.example.com"},)"
          R"("RequestId":"C1F9F2C6-1A2B-4C3D-9E8F-0123456789AB"})";
  return body;
}

void BM_DecodeListing(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const std::string body = listingReply(items);
  for (auto _ : state) {
    cdnlog::cloud::response::DescribeCdnDomainLogsResponse out;
    check(cdnlog::cloud::response::DecodeDescribeCdnDomainLogsResponse(body, out), "decode");
    if (out.DomainLogModel.DomainLogDetails.DomainLogDetail.size() !=
        static_cast<std::size_t>(items)) {
      die("decoded the wrong number of items");
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_DecodeListing)
    ->ArgName("items")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- Per file ---------------------------------------------------------------

// Starting N threads that do nothing, then joining them in order: the floor
// of one thread per file, all started before any is awaited.
void BM_ThreadsStartJoin(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back([] {});
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_ThreadsStartJoin)
    ->ArgName("threads")
    ->Arg(24)
    ->Arg(1000)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int kSmallFiles = 1000;
constexpr std::size_t kSmallPlain = 64 * 1024;

// kSmallFiles gzip files of kSmallPlain bytes each (zlib -6, one member), in
// a directory of their own; made once.
const std::vector<std::string>& smallGzipFiles() {
  static std::vector<std::string> paths;
  if (paths.empty()) {
    std::filesystem::create_directory(Scratch::get().file("small"));
    for (int i = 0; i < kSmallFiles; ++i) {
      paths.push_back(Scratch::get().file("small/" + std::to_string(i) + ".gz"));
      writeFile(paths.back(), gzipMembers(cdnlog::bench::AccessLogText(kSmallPlain, 100 + i), 1));
    }
  }
  return paths;
}

// One file as the decompression task does it: create the piece, open the
// input, read it with a fresh GzipReader, close both. The piece stays (the
// pass's caller removes it), the input too, so that passes repeat.
void decompressOne(const std::string& gz) {
  const std::string piece = gz.substr(0, gz.size() - 3);
  File out;
  check(cdnlog::platform::CreateFile(piece, out), "create");
  File in = openRead(gz);
  cdnlog::platform::GzipReader reader(in.fd());
  check(reader.ReadHeader(), "gzip header");
  check(reader.CopyTo(out.fd()), "gzip");
  check(out.Close(piece), "close");
}

void removePieces(const std::vector<std::string>& gz) {
  for (const std::string& p : gz) ::unlink(p.substr(0, p.size() - 3).c_str());
}

// threadPerFile = 0: the files one after another on this thread; 1: one
// thread per file, all started, then all joined in order.
void BM_SmallFiles(benchmark::State& state) {
  const std::vector<std::string>& files = smallGzipFiles();
  const bool threadEach = state.range(0) == 1;
  auto pass = [&] {
    if (threadEach) {
      std::vector<std::thread> threads;
      threads.reserve(files.size());
      for (const std::string& f : files) threads.emplace_back([&f] { decompressOne(f); });
      for (auto& t : threads) t.join();
    } else {
      for (const std::string& f : files) decompressOne(f);
    }
  };
  pass();  // kWarmNote
  for (auto _ : state) {
    state.PauseTiming();
    removePieces(files);
    state.ResumeTiming();
    pass();
  }
  removePieces(files);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(files.size() * kSmallPlain));
}
BENCHMARK(BM_SmallFiles)
    ->ArgName("threadPerFile")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;  // the scratch directory goes with the static Scratch
}
