#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ (clang 14, ASan + UBSan) and runs each for SECONDS.
#   scripts/run-fuzz.sh SECONDS [TARGET...]
# Targets default to every one configured (the tensor-file ones need LibTorch). Each run starts from
# fuzz/corpus/<name> and its dictionary; new inputs go to $LDV_FUZZ_DIR/corpus/<name> and crashes
# to $LDV_FUZZ_DIR/artifacts/<name>/ (default build-fuzz/). Exits non-zero when a target fails to
# build or finds a failure; the others still run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:?usage: scripts/run-fuzz.sh SECONDS [TARGET...]}"
shift
out="${LDV_FUZZ_DIR:-$root/build-fuzz}"
build="$out/build"
jobs="${LDV_JOBS:-$(nproc)}"

# clang 14 with the libFuzzer and sanitizer runtimes (Debian 12: libclang-rt-14-dev).
need=()
for p in clang-14 libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "[fuzz] installing ${need[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}"
fi

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLDV_BUILD_FUZZ=ON >/dev/null

# target stem -> dictionary and seed corpus
declare -A dict=(
  [keybinds]=keybinds.dict [action_token]=keybinds.dict [safetensors]=safetensors.dict
  [archive]=pickle.dict [npy]=npy.dict [package_reader]=package_reader.dict
)
declare -A seeds=(
  [keybinds]=keybinds [action_token]=action_tokens [safetensors]=safetensors
  [archive]=archive [npy]=npy [package_reader]=package_reader
)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(ldv_[a-z_]*_fuzzer\):.*/\1/p' | sort)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "[fuzz] no fuzz targets configured in $build" >&2
  exit 1
fi
status=0
for t in "${targets[@]}"; do
  # One target's build failure does not keep the others from running.
  if ! cmake --build "$build" -j "$jobs" --target "$t"; then
    echo "[fuzz] $t: build failed"
    status=1
    continue
  fi
  stem="${t#ldv_}"
  stem="${stem%_fuzzer}"
  corpus="$out/corpus/$stem"
  artifacts="$out/artifacts/$stem"
  mkdir -p "$corpus" "$artifacts"
  args=(-rss_limit_mb=2048 -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -n "${dict[$stem]:-}" ] && args+=(-dict="$root/fuzz/${dict[$stem]}")
  dirs=("$corpus")
  [ -n "${seeds[$stem]:-}" ] && [ -d "$root/fuzz/corpus/${seeds[$stem]}" ] && dirs+=("$root/fuzz/corpus/${seeds[$stem]}")
  echo "[fuzz] $t for ${seconds}s"
  log="$out/$stem.log"
  rc=0
  "$build/$t" "${args[@]}" "${dirs[@]}" >"$log" 2>&1 || rc=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  echo "[fuzz] $t: ${runs:-?} executions, exit $rc (log $log)"
  if [ "$rc" -ne 0 ]; then
    status=1
    grep -E "^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)" "$log" | head -5 || true
  fi
done
exit "$status"
