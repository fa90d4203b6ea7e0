#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LDV_BUILD_DIR:-$root/build}"
start=$(date +%s)
"$root/scripts/setup-deps.sh"
# The test run needs no debug information, and building without it is about a third faster.
LDV_DEBUG_INFO="${LDV_DEBUG_INFO:-0}" "$root/scripts/build.sh"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# Qt writes caches and runtime files; keep them out of the user's home.
export XDG_RUNTIME_DIR="$scratch/runtime" XDG_CACHE_HOME="$scratch/cache" XDG_CONFIG_HOME="$scratch/config"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
echo "[tests] finished in $(( $(date +%s) - start )) s"
