#!/usr/bin/env bash
# Packs an installed tree (cmake --install <build> --prefix PREFIX) as the release archive that
# installed copies update themselves from: OUT_DIR/Ludovane-linux-VERSION.zip holding bin/ and
# share/ludovane/ with paths relative to the prefix and their Unix modes. The archive is then
# signed into the update repository as a target of that name.
#
#   packaging/make_release_archive.sh PREFIX OUT_DIR VERSION
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 PREFIX OUT_DIR VERSION" >&2
  exit 2
fi
prefix_arg=$1
out_dir=$2
version=$3

fail() {
  echo "make_release_archive: $*" >&2
  exit 1
}

# The version becomes part of a file name and of the target name the updater parses.
[[ $version =~ ^[0-9]+(\.[0-9]+)+([A-Za-z0-9.+-]*)$ ]] || fail "not a release version: '$version'"
[[ -d $prefix_arg ]] || fail "no such directory: $prefix_arg"
prefix=$(cd "$prefix_arg" && pwd -P)
[[ -x $prefix/bin/Ludovane ]] || fail "$prefix/bin/Ludovane is missing: not an installed tree"
[[ -f $prefix/share/ludovane/packaging/packaged ]] || fail "$prefix/share/ludovane/packaging/packaged is missing: not an installed tree"
# The updater refuses archives with links; say so here rather than after publishing.
links=$(cd "$prefix" && find bin share/ludovane -type l -print)
[[ -z $links ]] || fail "symbolic links cannot be shipped: $links"
other=$(cd "$prefix" && find bin share/ludovane ! -type f ! -type d -print)
[[ -z $other ]] || fail "only files and directories can be shipped: $other"
command -v zip >/dev/null || fail "the zip program is needed"

mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd -P)
name="Ludovane-linux-${version}.zip"
partial="$out_dir/.${name}.partial"
rm -f "$partial"
trap 'rm -f "$partial"' EXIT
# -X: no owner ids or extra time fields; the Unix modes stay, so programs keep their execute bit.
(cd "$prefix" && zip -q -r -X -9 "$partial" bin share/ludovane)
mv -f "$partial" "$out_dir/$name"
trap - EXIT
echo "$out_dir/$name"
