#!/usr/bin/env bash
# Installs the pinned Node packages the update client's interop tests use into $1 (a directory of
# the build tree). Runs `npm ci` only when the lockfile changed since the last install. Without
# npm it installs nothing and the interop tests skip, saying why.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dest="${1:?usage: npm_setup.sh DEST_DIR}"
if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
  echo "[tuf-node] npm or node not found: the interop tests will skip"
  exit 0
fi
mkdir -p "$dest"
if [ -d "$dest/node_modules" ] && cmp -s "$here/package-lock.json" "$dest/package-lock.json"; then
  echo "[tuf-node] up to date in $dest"
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dest/"
cd "$dest"
if ! npm ci --no-audit --no-fund --loglevel=error; then
  rm -rf "$dest/node_modules"
  echo "[tuf-node] npm ci failed: the interop tests will skip"
  exit 0
fi
echo "[tuf-node] installed into $dest"
