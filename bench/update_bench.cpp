// Updates: the update client against a signed update repository served by the site double in this
// process (plain HTTP on 127.0.0.1). Each run starts from a metadata directory holding only the
// shipped root, times the metadata refresh (timestamp, snapshot, targets with their signature and
// hash checks), then the download of one incompressible target, split at the last received byte
// into the transfer and the check of the whole file against the signed length and hashes. The
// downloaded file is removed between runs so that every run fetches it whole. Process CPU counts
// the server threads too, since the double runs here.
//
//   ldv_update_bench [--mb N] [--runs N]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "common/fs.h"
#include "desktop_app/services/updater/tuf/tuf_client.h"
#include "tests/desktop_app/updater/tuf_test_repo.h"
#include "tests/support/site_double/site_double.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using ldv::bench::cpu_description;

constexpr double MiB = 1024.0 * 1024.0;
constexpr const char* kTarget = "bench-update.bin";

std::string random_bytes(std::uint64_t bytes) {
  std::string out(bytes, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t at = 0; at < bytes; at += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::uint64_t n = std::min<std::uint64_t>(8, bytes - at);
    for (std::uint64_t i = 0; i < n; ++i) out[at + i] = static_cast<char>(x >> (8 * i));
  }
  return out;
}


double process_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The repository's staging files are named after this process; they go with the repository, and
// this catches what an early exit leaves.
void remove_staging() {
  const std::string prefix = "ldv-tuf-stage-" + std::to_string(::getpid()) + "-";
  std::error_code ec;
  for (fs::directory_iterator it(fs::temp_directory_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

int run_bench(const fs::path& dir, std::uint64_t mb, int runs) {
  ldv::site_double::SiteOptions options;
  options.data_dir = dir / "site";
  ldv::site_double::SiteDouble site(options);
  site.start();

  std::string root;
  std::uint64_t metadata_bytes = 0;
  {
    ldv::tuf::test::TestRepo repo(site);
    repo.files[kTarget] = random_bytes(mb << 20);
    root = repo.publish_root();
    repo.publish();
    // What a refresh from the shipped root fetches (the probe for a newer root finds nothing).
    for (const char* role : {"timestamp", "snapshot", "targets"}) metadata_bytes += repo.last[role].size();
  }

  std::printf("CPU: %s\n", cpu_description().c_str());
  std::printf("target: %llu MiB incompressible, metadata %.1f KiB, %d runs\n", static_cast<unsigned long long>(mb),
              metadata_bytes / 1024.0, runs);
  std::printf("%-4s %10s %14s %12s %12s %10s %14s %13s\n", "run", "refresh_s", "refresh_MiB/s", "download_s",
              "transfer_s", "verify_s", "download_MiB/s", "process_cpu_s");

  for (int run = 1; run <= runs; ++run) {
    std::error_code ignored;
    fs::remove_all(dir / "client", ignored);
    fs::create_directories(dir / "client" / "metadata");
    ldv::write_file_bytes(dir / "client" / "metadata" / "root.json", root);

    ldv::tuf::TufClientOptions client_options;
    client_options.metadata_dir = dir / "client" / "metadata";
    client_options.metadata_base_url = site.base_url() + "/app-updates/metadata/";
    client_options.targets_dir = dir / "client" / "targets";
    client_options.targets_base_url = site.base_url() + "/app-updates/targets/";

    const double cpu_start = process_cpu();
    const auto refresh_start = Clock::now();
    ldv::tuf::TufClient client(client_options);
    client.refresh();
    const auto refresh_end = Clock::now();
    const std::optional<ldv::tuf::TargetInfo> target = client.find_target(kTarget);
    if (!target) {
      std::fprintf(stderr, "the refreshed metadata does not sign %s\n", kTarget);
      return 1;
    }

    // The client reports every received chunk; the first report of the whole length marks the end
    // of the transfer, the rest of the call is the check of the stored file.
    std::optional<Clock::time_point> transfer_end;
    const auto download_start = Clock::now();
    const fs::path file = client.download_target(*target, [&](std::uint64_t done, std::uint64_t expected) {
      if (done == expected && !transfer_end) transfer_end = Clock::now();
    });
    const auto download_end = Clock::now();
    const double cpu = process_cpu() - cpu_start;
    if (!transfer_end) transfer_end = download_end;

    const double refresh = seconds(refresh_start, refresh_end);
    const double download = seconds(download_start, download_end);
    std::printf("%-4d %10.4f %14.2f %12.2f %12.2f %10.2f %14.1f %13.2f\n", run, refresh,
                refresh > 0 ? metadata_bytes / MiB / refresh : 0.0, download, seconds(download_start, *transfer_end),
                seconds(*transfer_end, download_end), download > 0 ? target->length / MiB / download : 0.0, cpu);
    std::fflush(stdout);
    fs::remove(file, ignored);
  }
  site.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mb = 100;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mb" && i + 1 < argc) {
      mb = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::printf("usage: ldv_update_bench [--mb N] [--runs N]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  if (mb == 0 || runs < 1) {
    std::printf("usage: ldv_update_bench [--mb N] [--runs N]\n");
    return 2;
  }

  std::string pattern = (fs::temp_directory_path() / "ldv-update-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  int status = 1;
  try {
    status = run_bench(dir, mb, runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ldv_update_bench: %s\n", e.what());
  }
  remove_staging();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
