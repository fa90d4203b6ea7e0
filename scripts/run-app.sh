#!/usr/bin/env bash
# Installs the dependencies, builds the application and starts it: on the current display, or
# under a private Xvfb when there is none.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup-deps.sh"
"$root/scripts/build.sh" Ludovane
. "$root/scripts/xvfb.sh"
if ! xdpyinfo >/dev/null 2>&1; then
  ldv_start_xvfb
  echo "[run] no display found; started Xvfb on $DISPLAY"
fi
# The embedded browser refuses to run as root with its sandbox on.
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
"${LDV_BUILD_DIR:-$root/build}/bin/Ludovane"
