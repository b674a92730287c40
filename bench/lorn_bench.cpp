// The launcher's own halves of the download benchmarks, one measurement per run so that a script
// can set them side by side with their yardsticks (curl, sha256sum):
//
//   lorn_bench download URL SIZE DIGEST OUT   getRelease + verified copy into a new file OUT
//   lorn_bench resume URL SIZE DIGEST OUT     the same through resumableCopy: a dropped connection
//                                             is continued with a range request
//   lorn_bench relay PORT TARGET CUT          a TCP relay 127.0.0.2:PORT -> 127.0.0.2:TARGET that
//                                             resets its first connection after CUT bytes towards
//                                             the client (0: never), until SIGTERM or SIGINT
//   lorn_bench delta URL SIZE DIGEST OLDER OUT   the pack built from the older pack plus ranges
//                                             into a new file OUT, or, when that does not pay or
//                                             fails, the full download into it, as the update does
//   lorn_bench packtest PATH DIGEST SIZE      the pack test: length, then SHA-256 of the content
//   lorn_bench index PATH                     indexAssetPack on a pack, with time and peak memory
//   lorn_bench extract ZIP DIR WANTED MS      extractClient of a release into the new folder DIR;
//                                             with MS > 0 the run is cancelled after MS
//                                             milliseconds, and the time it took to stop is given
//   lorn_bench display PID ROUNDS             displayRate(PID) ROUNDS times on DISPLAY, one after
//                                             the other: the answer and the times of one query
//
// Each prints one line "<what> seconds=<s> ..." on standard output and exits 1 on a failure.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "assets/asset_pack.hpp"
#include "base/context.hpp"
#include "base/digest.hpp"
#include "base/file_handle.hpp"
#include "game/display_rate.hpp"
#include "http/client.hpp"
#include "update/download.hpp"
#include "update/extract.hpp"
#include "update/pack_delta.hpp"
#include "update/resume.hpp"
#if __has_include("update/resource_pack.hpp")
#include "update/resource_pack.hpp"
#endif
#include "support/cutting_relay.hpp"
#include "support/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS").
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0 && line.size() > std::strlen(key) && line[std::strlen(key)] == ':')
      return std::stol(line.substr(std::strlen(key) + 1));
  }
  return -1;
}

int download(const std::string& url, std::int64_t size, const std::string& digest,
             const std::string& out, bool resumable) {
  const auto start = Clock::now();
  auto r = lorn::test::client().getRelease(lorn::test::background(), url);
  if (!r) {
    std::fprintf(stderr, "download: %s\n", r.error().message().c_str());
    return 1;
  }
  lorn::FileHandle file(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) {
    std::perror(out.c_str());
    return 1;
  }
  std::int64_t reports = 0;
  const lorn::ProgressFn count = [&](std::int64_t, std::int64_t) { ++reports; };
  auto verdict = resumable
                     ? lorn::resumableCopy(lorn::test::background(), lorn::test::client(), url,
                                           std::move(*r), file.get(), size, digest, count)
                     : lorn::verifiedCopy(**r, file.get(), size, digest, count);
  file.reset();
  const double s = since(start);
  if (!verdict) {
    std::fprintf(stderr, "download: %s\n", verdict.error().message().c_str());
    return 1;
  }
  if (!*verdict) {
    std::fprintf(stderr, "download: integrity check failed\n");
    return 1;
  }
  std::printf("%s seconds=%.3f MiB/s=%.1f progress_reports=%lld peak_rss_kib=%ld\n",
              resumable ? "resume" : "download", s, static_cast<double>(size) / (1 << 20) / s,
              static_cast<long long>(reports), statusKiB("VmHWM"));
  return 0;
}

int delta(const std::string& url, std::int64_t size, const std::string& digest,
          const std::string& older, const std::string& out) {
  const auto start = Clock::now();
  lorn::FileHandle file(::open(out.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) {
    std::perror(out.c_str());
    return 1;
  }
  std::int64_t reports = 0;
  auto count = [&](std::int64_t, std::int64_t) { ++reports; };
  const std::vector<std::string> packs{older};
  auto built = lorn::buildPackDelta(lorn::test::background(), lorn::test::client(), url, packs,
                                    file.get(), size, digest, count);
  if (!built) {
    std::fprintf(stderr, "delta: %s\n", built.error().message().c_str());
    return 1;
  }
  if (!*built) {
    auto r = lorn::test::client().getRelease(lorn::test::background(), url);
    if (!r) {
      std::fprintf(stderr, "delta: %s\n", r.error().message().c_str());
      return 1;
    }
    auto verdict = lorn::verifiedCopy(**r, file.get(), size, digest, count);
    if (!verdict || !*verdict) {
      std::fprintf(stderr, "delta: the full download failed\n");
      return 1;
    }
  }
  file.reset();
  const double s = since(start);
  std::printf("delta seconds=%.3f built=%d progress_reports=%lld peak_rss_kib=%ld\n", s,
              *built ? 1 : 0, static_cast<long long>(reports), statusKiB("VmHWM"));
  return 0;
}

#if !__has_include("update/resource_pack.hpp")
// Until the pack test exists in the launcher: the same steps, length first, then positional
// reads through SHA-256.
bool packMatches(const std::string& path, const std::string& digest, std::int64_t size) {
  lorn::FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return false;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || st.st_size != size) return false;
  lorn::Sha256 h;
  std::vector<char> buf(1 << 20);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(f.get(), buf.data(), buf.size(), at);
    if (n < 0) return false;
    if (n == 0) break;
    h.update({buf.data(), static_cast<std::size_t>(n)});
    at += n;
  }
  return h.hexDigest() == digest;
}
#endif

int packtest(const std::string& path, const std::string& digest, std::int64_t size) {
  const auto start = Clock::now();
#if __has_include("update/resource_pack.hpp")
  const bool ok = lorn::matches(path, digest, size);
  const char* how = "matches";
#else
  const bool ok = packMatches(path, digest, size);
  const char* how = "sha256-pread";
#endif
  const double s = since(start);
  std::printf("packtest seconds=%.3f MiB/s=%.1f via=%s result=%s\n", s,
              static_cast<double>(size) / (1 << 20) / s, how, ok ? "match" : "mismatch");
  return ok ? 0 : 1;
}

int index(const std::string& path) {
  lorn::FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    std::perror(path.c_str());
    return 1;
  }
  const long before = statusKiB("VmRSS");
  const auto start = Clock::now();
  auto idx = lorn::indexAssetPack(f.get());
  const double s = since(start);
  if (!idx) {
    std::fprintf(stderr, "index: %s\n", idx.error().message().c_str());
    return 1;
  }
  std::printf("index entries=%zu seconds=%.3f rss_before_kib=%ld peak_rss_kib=%ld\n", idx->size(),
              s, before, statusKiB("VmHWM"));
  return 0;
}

int display(pid_t pid, int rounds) {
  std::vector<double> ms;
  int rate = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const int r = lorn::displayRate(lorn::test::background(), pid);
    ms.push_back(since(start) * 1000);
    // Every round must give the same answer, or the figures would mix different work.
    if (i > 0 && r != rate) {
      std::fprintf(stderr, "display: round %d gave %d Hz, the first %d Hz\n", i, r, rate);
      return 1;
    }
    rate = r;
  }
  if (ms.empty()) return 2;
  std::sort(ms.begin(), ms.end());
  std::printf("display rate=%d rounds=%d median_ms=%.2f min_ms=%.2f max_ms=%.2f\n", rate, rounds,
              ms[ms.size() / 2], ms.front(), ms.back());
  return rate > 0 ? 0 : 1;
}

int extract(const std::string& archive, const std::string& dir, const std::string& wanted,
            int cancelMs) {
  if (::mkdir(dir.c_str(), 0755) != 0) {
    std::perror(dir.c_str());
    return 1;
  }
  auto [ctx, cancel] = lorn::Context().withCancel();
  Clock::time_point cancelled{};
  std::thread canceller;
  if (cancelMs > 0) {
    canceller = std::thread([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(cancelMs));
      cancelled = Clock::now();
      cancel();
    });
  }
  const auto start = Clock::now();
  auto done = lorn::extractClient(archive, dir, wanted, ctx);
  const auto end = Clock::now();
  if (canceller.joinable()) canceller.join();
  const double s = std::chrono::duration<double>(end - start).count();
  if (cancelMs > 0) {
    // Zero when the unpack was over before the cancel came.
    const double stop = cancelled == Clock::time_point{} || cancelled > end
                            ? 0
                            : std::chrono::duration<double>(end - cancelled).count() * 1000;
    std::printf("extract seconds=%.3f cancelled_after_ms=%d stopped_ms=%.1f outcome=\"%s\"\n", s,
                cancelMs, stop, done ? "finished" : done.error().message().c_str());
    return 0;
  }
  if (!done) {
    std::fprintf(stderr, "extract: %s\n", done.error().message().c_str());
    return 1;
  }
  std::printf("extract seconds=%.3f peak_rss_kib=%ld\n", s, statusKiB("VmHWM"));
  return 0;
}

int relay(int port, int target, std::int64_t cut) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the relay's threads exist, so that only sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int connections = 0;
  std::int64_t bytes = 0;
  bool wasCut = false;
  {
    lorn::test::CuttingRelay r("127.0.0.2", static_cast<unsigned short>(port), "127.0.0.2",
                               static_cast<unsigned short>(target), cut);
    std::printf("relay ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    connections = r.connections();
    bytes = r.towardsClients();
    wasCut = r.cut();
  }
  std::printf("relay connections=%d cut=%s bytes_to_clients=%lld\n", connections,
              wasCut ? "yes" : "no", static_cast<long long>(bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && (a[0] == "download" || a[0] == "resume")) {
    return download(a[1], std::stoll(a[2]), a[3], a[4], a[0] == "resume");
  }
  if (a.size() == 4 && a[0] == "relay") {
    return relay(std::stoi(a[1]), std::stoi(a[2]), std::stoll(a[3]));
  }
  if (a.size() == 6 && a[0] == "delta") return delta(a[1], std::stoll(a[2]), a[3], a[4], a[5]);
  if (a.size() == 4 && a[0] == "packtest") return packtest(a[1], a[2], std::stoll(a[3]));
  if (a.size() == 2 && a[0] == "index") return index(a[1]);
  if (a.size() == 5 && a[0] == "extract") return extract(a[1], a[2], a[3], std::stoi(a[4]));
  if (a.size() == 3 && a[0] == "display") return display(std::stoi(a[1]), std::stoi(a[2]));
  std::fprintf(stderr,
               "usage: lorn_bench download|resume URL SIZE DIGEST OUT | relay PORT TARGET CUT | "
               "delta URL SIZE DIGEST OLDER OUT | "
               "packtest PATH DIGEST SIZE | "
               "index PATH | extract ZIP DIR WANTED MS | display PID ROUNDS\n");
  return 2;
}
