// Package downloads: SiteApi::download_package throughput and CPU time against the site double
// started in this process on 127.0.0.1 (plain HTTP, so the figures are the client's streaming,
// chunking and file writing, not TLS). CPU is measured with getrusage: RUSAGE_THREAD for the
// downloading thread (the client's own cost) and RUSAGE_SELF for the whole process (client plus
// the double's server threads).
//
//   ldv_site_download_bench [--mb N] [--runs N] [--dir DIR]
//
// Defaults: a 200 MiB package, 3 runs with Content-Length and 3 chunked (no Content-Length), in a
// temporary directory that is removed afterwards.
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "desktop_app/services/site/site_api.h"
#include "tests/support/site_double/site_double.h"

namespace fs = std::filesystem;

namespace {

using ldv::bench::cpu_description;
using ldv::bench::write_random_file;

constexpr double MiB = 1024.0 * 1024.0;

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}



struct Row {
  std::string mode;
  int run;
  double wall_s;
  double thread_cpu_s;
  double process_cpu_s;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mb = 200;
  int runs = 3;
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mb" && i + 1 < argc) {
      mb = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--mb N] [--runs N] [--dir DIR]\n", argv[0]);
      return 2;
    }
  }
  const bool own_dir = dir.empty();
  if (own_dir) {
    std::string pattern = (fs::temp_directory_path() / "ldv-download-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = pattern;
  }
  fs::create_directories(dir);

  const std::uint64_t bytes = mb << 20;
  const fs::path package = dir / "package.ldvp";
  write_random_file(package, bytes);

  std::vector<Row> rows;
  {
    ldv::site_double::SiteOptions options;
    options.data_dir = dir / "site";
    ldv::site_double::SiteDouble site(options);
    site.start();
    const auto [slug, version_id] = site.add_project("Benchmark", "bench", package);
    fs::remove(package);
    const ldv::services::SiteApi api(ldv::services::LdvConfig{"local", site.base_url()});
    const fs::path destination = dir / "downloads" / "package.ldvp";

    for (const bool chunked : {false, true}) {
      site.set_no_content_length("/api/projects/", chunked);
      for (int run = 0; run <= runs; ++run) {  // run 0 warms the page cache and is not shown
        std::uint64_t last = 0;
        const double thread_before = cpu_seconds(RUSAGE_THREAD);
        const double process_before = cpu_seconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        api.download_package(slug, version_id, destination, nullptr,
                             [&](std::uint64_t received, std::int64_t) { last = received; });
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double thread_cpu = cpu_seconds(RUSAGE_THREAD) - thread_before;
        const double process_cpu = cpu_seconds(RUSAGE_SELF) - process_before;
        if (last != bytes || fs::file_size(destination) != bytes) {
          std::fprintf(stderr, "download incomplete: %llu of %llu bytes\n", static_cast<unsigned long long>(last),
                       static_cast<unsigned long long>(bytes));
          return 1;
        }
        fs::remove(destination);
        if (run > 0) rows.push_back({chunked ? "chunked" : "Content-Length", run, wall, thread_cpu, process_cpu});
      }
    }
  }
  if (own_dir) fs::remove_all(dir);

  const double size_mib = static_cast<double>(bytes) / MiB;
  std::printf("download_package from the site double on 127.0.0.1, %.0f MiB package, 262144-byte writes\n", size_mib);
  std::printf("CPU: %s\n\n", cpu_description().c_str());
  std::printf("%-15s %4s %9s %9s %15s %17s %16s\n", "reply", "run", "wall s", "MiB/s", "client CPU s",
              "client CPU ms/MiB", "process CPU s");
  for (const Row& row : rows) {
    std::printf("%-15s %4d %9.2f %9.1f %15.2f %17.2f %16.2f\n", row.mode.c_str(), row.run, row.wall_s,
                size_mib / row.wall_s, row.thread_cpu_s, row.thread_cpu_s * 1000.0 / size_mib, row.process_cpu_s);
  }
  return 0;
}
