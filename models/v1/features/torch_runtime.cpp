#include "models/v1/features/torch_runtime.h"

#include <ATen/Parallel.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/ones.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <link.h>
#include <malloc.h>
#endif

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "common/text.h"

namespace ldv::models::v1 {

int feature_thread_count() {
  if (const char* value = std::getenv("OMP_NUM_THREADS")) {
    char* end = nullptr;
    const long count = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && count > 0 && count < 4096) return static_cast<int>(count);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

std::vector<std::string> loaded_shared_objects() {
  std::vector<std::string> paths;
#if defined(__linux__)
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name && info->dlpi_name[0]) {
          std::error_code code;
          const auto resolved = std::filesystem::canonical(info->dlpi_name, code);
          static_cast<std::vector<std::string>*>(data)->push_back(code ? info->dlpi_name : resolved.string());
        }
        return 0;
      },
      &paths);
#endif
  return paths;
}

bool uses_reference_blas(const std::vector<std::string>& loaded_objects) {
  bool has_libblas = false;
  for (const std::string& path : loaded_objects) {
    const std::filesystem::path file(path);
    const std::string name = to_lower(file.filename().string());
    const std::string dir = to_lower(file.parent_path().filename().string());
    for (const char* optimised : {"libopenblas", "libblis", "libmkl_", "libatlas", "libsatlas", "libtatlas"}) {
      if (starts_with(name, optimised)) return false;
    }
    if (to_lower(path).find("accelerate.framework") != std::string::npos) return false;
    if (starts_with(name, "libblas.")) {
      // Debian's alternatives put optimised builds in their own directory (openblas-openmp/, blis-openmp/).
      for (const char* optimised : {"openblas", "blis", "atlas", "mkl"}) {
        if (dir.find(optimised) != std::string::npos) return false;
      }
      has_libblas = true;
    }
  }
  return has_libblas;
}

void ensure_passive_omp_wait(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;  // the user's choice, or already restarted
  ::setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
  // A short spin before sleeping keeps back-to-back parallel regions cheap (GNU OpenMP; measured:
  // batch-1 backbone 60 ms instead of 79 ms fully passive and 70 ms with the default long spin).
  ::setenv("GOMP_SPINCOUNT", "30000", 0);
#if defined(__linux__) || defined(__APPLE__)
  if (argv != nullptr) {
#if defined(__linux__)
    ::execv("/proc/self/exe", argv);
#else
    ::execvp(argv[0], argv);
#endif
    // Could not restart: carry on with the policy the runtime already has.
  }
#endif
}

void prepare_torch_runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    at::set_num_threads(feature_thread_count());
#if defined(__linux__) && defined(__GLIBC__)
    // Freed attention and MLP buffers would otherwise go back to the kernel after every batch and
    // fault in again, zeroed, on the next: keep them (32 MB is glibc's largest mmap threshold).
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
#endif
    // A first product makes sure the BLAS library is loaded before looking for it.
    (void)at::mm(at::ones({8, 8}), at::ones({8, 8}));
    if (uses_reference_blas(loaded_shared_objects())) {
      std::cerr << "[features] warning: LibTorch multiplies through the reference BLAS (libblas.so.3 from libblas3); "
                   "the visual feature model runs 20 to 30 times slower with it. Install libopenblas0-openmp."
                << std::endl;
    }
  });
}

}  // namespace ldv::models::v1
