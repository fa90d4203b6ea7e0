#!/usr/bin/env bash
# The installed build as a user gets it: install into a temporary prefix, check the command-line
# tools and the desktop entry, then start the application from its desktop entry on a private X
# display with a fresh home directory, and check where it keeps its data.
# Usage: install_test.sh <build dir>
set -euo pipefail

build="$(cd "${1:?usage: install_test.sh <build dir>}" && pwd)"
tools=(ldv-record finalize_metadata ldv-train ldv-play ldv-eval ldv-input-guardian ldv-package)
screen_w=1280
screen_h=800

tmp="$(mktemp -d)"
app_pid=""
xvfb_pid=""
wm_pid=""
cleanup() {
  for pid in $app_pid $wm_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $app_pid $wm_pid $xvfb_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "--- $*"; }

prefix="$tmp/prefix"
step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log" >&2; exit 1; }

step "bin/ holds the application and the user-facing tools, nothing else"
expected="$(printf '%s\n' Ludovane "${tools[@]}" | sort)"
actual="$(ls "$prefix/bin" | sort)"
[ "$actual" = "$expected" ] || fail "bin/ holds [$(echo $actual)], expected [$(echo $expected)]"

step "every tool answers --help"
mkdir -p "$tmp/tool-home"
for tool in "${tools[@]}"; do
  if [ ! -x "$prefix/bin/$tool" ]; then
    fail "$tool is not installed"
    continue
  fi
  if ! (cd "$tmp" && HOME="$tmp/tool-home" "$prefix/bin/$tool" --help >"$tmp/help.out" 2>"$tmp/help.err"); then
    fail "$tool --help exits non-zero: $(head -c 400 "$tmp/help.err")"
  elif ! grep -qi "usage" "$tmp/help.out"; then
    fail "$tool --help prints no usage: $(head -c 400 "$tmp/help.out")"
  fi
done

step "desktop entry and icons"
entry="$prefix/share/applications/ludovane.desktop"
if [ ! -f "$entry" ]; then
  fail "no desktop entry at $entry"
  exit 1
fi
desktop-file-validate "$entry" || fail "desktop-file-validate rejects $entry"
grep -qx 'Icon=ludovane' "$entry" || fail "the entry's Icon is not ludovane"
grep -qx 'Name=Ludovane' "$entry" || fail "the entry's Name is not Ludovane"
[ -f "$prefix/share/icons/hicolor/scalable/apps/ludovane.svg" ] || fail "no scalable icon"
png_size() {  # width x height from the PNG header
  local hex
  hex="$(od -An -tx1 -j16 -N8 "$1" | tr -d ' \n')"
  echo "$((16#${hex:0:8}))x$((16#${hex:8:8}))"
}
for n in 16 32 48 64 128 256; do
  png="$prefix/share/icons/hicolor/${n}x${n}/apps/ludovane.png"
  if [ ! -f "$png" ]; then
    fail "no ${n}x${n} icon"
  elif [ "$(png_size "$png")" != "${n}x${n}" ]; then
    fail "the ${n}x${n} icon is $(png_size "$png")"
  fi
done

# Exec= of the [Desktop Entry] group, with the string escapes and field codes undone, split
# into words as the desktop entry quoting rules say (the same as the shell's double quotes).
exec_line="$(awk '/^\[/{group=$0} group=="[Desktop Entry]" && /^Exec=/{sub(/^Exec=/, ""); print; exit}' "$entry")"
exec_line="$(printf '%s' "$exec_line" | sed -e 's/\\\\/\\/g' -e 's/%%/\x01/g' -e 's/%[a-zA-Z]//g' -e 's/\x01/%/g')"
eval "exec_words=($exec_line)"
[ "${exec_words[0]:-}" = "$prefix/bin/Ludovane" ] ||
  fail "Exec runs '${exec_words[0]:-}', not the installed $prefix/bin/Ludovane"

# What the install put there; the running application must neither add to it nor change it.
snapshot() { (cd "$prefix" && find . -type d | sort && find . -type f -print0 | sort -z | xargs -0 md5sum); }
snapshot >"$tmp/installed.list"

step "start the application from its desktop entry"
n=90
while [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 "${screen_w}x${screen_h}x24" -noreset -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$n"
for _ in $(seq 1 50); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
xdpyinfo >/dev/null 2>&1 || { cat "$tmp/xvfb.log" >&2; echo "FAIL: Xvfb did not start" >&2; exit 1; }
openbox >/dev/null 2>&1 &
wm_pid=$!

home="$tmp/home"
mkdir -p "$home" "$tmp/runtime" "$tmp/elsewhere"
chmod 700 "$tmp/runtime"
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(QTWEBENGINE_DISABLE_SANDBOX=1)
(
  cd "$tmp/elsewhere"
  exec env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_DIRS \
    HOME="$home" XDG_RUNTIME_DIR="$tmp/runtime" QT_QPA_PLATFORM=xcb "${sandbox[@]}" \
    "${exec_words[@]}"
) >"$tmp/app.log" 2>&1 &
app_pid=$!

window=""
for _ in $(seq 1 300); do
  kill -0 "$app_pid" 2>/dev/null || break
  window="$(xdotool search --onlyvisible --pid "$app_pid" --name '^Ludovane$' 2>/dev/null | head -n1 || true)"
  [ -n "$window" ] && break
  sleep 0.1
done
if [ -z "$window" ]; then
  fail "no Ludovane window appeared; application output:"
  tail -n 40 "$tmp/app.log" >&2
else
  sleep 3
  kill -0 "$app_pid" 2>/dev/null || fail "the application ended within 3 s of showing its window"
  # The client area from xwininfo (xdotool counts the frame offset twice), grown by the frame the
  # window manager drew around it: the whole framed window must be on the screen.
  info="$(xwininfo -id "$window")"
  field() { printf '%s\n' "$info" | sed -n "s/^ *$1: *\(-\{0,1\}[0-9]*\).*/\1/p"; }
  x="$(field 'Absolute upper-left X')" y="$(field 'Absolute upper-left Y')"
  w="$(field Width)" h="$(field Height)"
  read -r left right top bottom < <(xprop -id "$window" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ',' ) || true
  left=${left:-0} right=${right:-0} top=${top:-0} bottom=${bottom:-0}
  echo "window ${w}x${h} at ${x},${y}, frame ${left},${top},${right},${bottom}, on a ${screen_w}x${screen_h} screen"
  if [ $((x - left)) -lt 0 ] || [ $((y - top)) -lt 0 ] ||
     [ $((x + w + right)) -gt "$screen_w" ] || [ $((y + h + bottom)) -gt "$screen_h" ]; then
    fail "the framed window does not fit the ${screen_w}x${screen_h} screen"
  fi
  # The window icon is the installed one, in its sizes (without it the window gets a single
  # 48x48 fallback).
  xprop -id "$window" _NET_WM_ICON >"$tmp/icon.prop" 2>&1 || true
  for n in 16 32 128; do
    grep -q "Icon ($n x $n)" "$tmp/icon.prop" || fail "the window icon has no ${n}x${n} image"
  done
fi

kill "$app_pid" 2>/dev/null || true
for _ in $(seq 1 50); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
kill -9 "$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
app_pid=""

step "user data lives in the per-user data directory"
[ -d "$home/.local/share/Ludovane" ] || fail "no $home/.local/share/Ludovane after a start"
snapshot >"$tmp/after.list"
if ! diff -u "$tmp/installed.list" "$tmp/after.list" >"$tmp/prefix.diff"; then
  fail "the running application changed the install prefix:"
  cat "$tmp/prefix.diff" >&2
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install test passed"
