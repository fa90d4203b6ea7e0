// Project packages: export, verify and import throughput in MB/s over a project with large,
// incompressible saved models, and the memory each step takes. Each step runs in a forked child
// whose peak resident set is reset before the step (/proc/self/clear_refs), so the figure is the
// step's own growth: import streams members in 1 MiB chunks and must stay flat whatever the size.
//
//   ldv_package_bench [--mb N] [--models N] [--dir DIR] [--unsigned]
//
// Defaults: 500 MB over 2 models, signed, in a temporary directory that is removed afterwards.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "common/json.h"
#include "common/paths.h"
#include "project_system/packages.h"
#include "project_system/projects.h"
#include "project_system/signing.h"

namespace fs = std::filesystem;
using namespace ldv::projects;

namespace {

constexpr double MB = 1e6;

// kB of a /proc/self/status field ("VmRSS", "VmHWM").
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

struct StepResult {
  double seconds = 0;
  long rss_before_kb = 0;
  long peak_growth_kb = 0;
  int ok = 0;
  char error[256] = {};
};

// Runs `step` in a child process; its time and the growth of its peak resident set.
StepResult measure(const std::function<void()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    StepResult result;
    result.rss_before_kb = status_kb("VmRSS");
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // peak RSS := current RSS
    const auto start = std::chrono::steady_clock::now();
    try {
      step();
      result.ok = 1;
    } catch (const std::exception& error) {
      std::snprintf(result.error, sizeof result.error, "%s", error.what());
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.peak_growth_kb = status_kb("VmHWM") - result.rss_before_kb;
    if (::write(fds[1], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  StepResult result;
  if (::read(fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) {
    std::snprintf(result.error, sizeof result.error, "child died");
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

void report(const char* name, const StepResult& r, std::uint64_t bytes) {
  if (!r.ok) {
    std::printf("%-8s FAILED: %s\n", name, r.error);
    return;
  }
  std::printf("%-8s %8.2f s  %8.1f MB/s  peak RSS growth %8.1f MB (RSS before %.1f MB)\n", name, r.seconds,
              static_cast<double>(bytes) / MB / r.seconds, r.peak_growth_kb / 1024.0, r.rss_before_kb / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t total_mb = 500;
  int model_count = 2;
  bool sign = true;
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mb" && i + 1 < argc) {
      total_mb = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--models" && i + 1 < argc) {
      model_count = std::atoi(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--unsigned") {
      sign = false;
    } else {
      std::printf("usage: ldv_package_bench [--mb N] [--models N] [--dir DIR] [--unsigned]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  const bool own_dir = dir.empty();
  if (own_dir) {
    std::string pattern = (fs::temp_directory_path() / "ldv-package-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    dir = pattern;
  }
  fs::create_directories(dir / "install" / "models" / "v1");
  std::ofstream(dir / "install" / "models" / "v1" / "default_config.json") << "{}\n";
  ldv::paths::set_roots_for_testing(dir / "install", dir / "data");

  const Project project = create_project(dir / "projects", "Bench Game");
  const std::uint64_t per_model = total_mb * 1000000 / static_cast<std::uint64_t>(model_count);
  for (int i = 0; i < model_count; ++i) {
    const fs::path bundle = project.checkpoints_dir() / ("model_" + std::to_string(i) + ".pt");
    ldv::bench::write_random_file(bundle, per_model, static_cast<std::uint64_t>(i) + 1);
    save_trained_model(project, "Model " + std::to_string(i), bundle, ldv::Json::object());
  }
  const std::uint64_t bytes = per_model * static_cast<std::uint64_t>(model_count);
  std::printf("project: %d models, %.1f MB incompressible, %s package\n", model_count, bytes / MB,
              sign ? "signed" : "unsigned");

  const fs::path package = dir / "bench.ldvp";
  std::optional<SigningIdentity> identity;
  if (sign) identity = SigningIdentity::generate();
  // Warm the page cache so the first step is not charged for reading cold files.
  measure([&] {
    for (const SavedModelInfo& model : scan_saved_models(project)) {
      std::ifstream(model.model_path, std::ios::binary).ignore(std::numeric_limits<std::streamsize>::max());
    }
  });

  report("export", measure([&] { export_project(project, package, identity); }), bytes);
  std::printf("package: %.1f MB\n", static_cast<double>(fs::file_size(package)) / MB);
  report("verify", measure([&] { verify_package(package, !sign); }), bytes);
  report("import", measure([&] { import_project(dir / "imported", package, !sign); }), bytes);

  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("parent peak RSS %.1f MB (ru_maxrss)\n", usage.ru_maxrss / 1024.0);
  if (own_dir) fs::remove_all(dir);
  return 0;
}
