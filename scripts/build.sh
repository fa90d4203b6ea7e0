#!/usr/bin/env bash
# Configures and builds into build/ (or $LDV_BUILD_DIR). Extra arguments are build targets.
# LDV_DEBUG_INFO=0 builds without debug information (about a third less compile and link time;
# the test command uses it), =1 with it; unset keeps what the build directory has.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LDV_BUILD_DIR:-$root/build}"
jobs="${LDV_JOBS:-$(nproc)}"
flags=()
case "${LDV_DEBUG_INFO:-}" in
  0) flags+=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG") ;;
  1) flags+=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG") ;;
esac
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${LDV_BUILD_TYPE:-RelWithDebInfo}" "${flags[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j "$jobs" "${targets[@]}"
