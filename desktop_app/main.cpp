#include "desktop_app/ui/shell/app_entry.h"
#include "models/v1/features/torch_runtime.h"

int main(int argc, char** argv) {
  ldv::models::v1::ensure_passive_omp_wait(argv);
  // LibTorch's threads, allocator tuning and the reference-BLAS warning, once before any work.
  ldv::models::v1::prepare_torch_runtime();
  return ldv::app::run(argc, argv);
}
