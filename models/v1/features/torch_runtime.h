#pragma once
// Process-wide LibTorch settings for running the backbone on the CPU, applied once.
#include <string>
#include <vector>

namespace ldv::models::v1 {

// Threads for LibTorch's intra-op pool: OMP_NUM_THREADS when it is a positive integer, else the
// number of cores.
int feature_thread_count();

// Once per process: sets the thread count, keeps freed buffers of up to 32 MB in the heap for
// reuse (fresh pages from the kernel are slow on small VMs), and warns once on standard error
// when matrix products go through the unoptimised reference BLAS.
void prepare_torch_runtime();

// Idle OpenMP threads sleep instead of spinning: LibTorch runs many short parallel regions, and on
// a machine whose cores are shared (the game, the capture, the loader workers) spinning threads
// steal the cores the work needs; measured here, a policy step ran 5-50x slower. The OpenMP
// runtime reads OMP_WAIT_POLICY only when it loads, so when it is unset this sets it to PASSIVE
// (with a short spin first, GOMP_SPINCOUNT=30000, unless that is set) and restarts the program in
// place with the same arguments (POSIX). Call first thing in main.
void ensure_passive_omp_wait(char** argv);

// Paths of the shared objects loaded into this process (symbolic links resolved).
std::vector<std::string> loaded_shared_objects();
// True when the loaded libblas is the reference implementation: a libblas is loaded and neither
// it nor any other loaded object is an optimised BLAS (OpenBLAS, BLIS, MKL, ATLAS, Accelerate).
bool uses_reference_blas(const std::vector<std::string>& loaded_objects);

}  // namespace ldv::models::v1
