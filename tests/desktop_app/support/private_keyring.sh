#!/bin/sh
# Runs a command against a private, unlocked GNOME keyring on a private D-Bus session bus, so that
# keyring tests never see the user's own keyring. HOME and the XDG directories point into a
# temporary directory that is removed afterwards. Exit status 77: no keyring daemon on this system.
set -eu
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  echo "private_keyring.sh: dbus-run-session or gnome-keyring-daemon is not installed" >&2
  exit 77
fi
scratch="$(mktemp -d "${TMPDIR:-/tmp}/ldv-keyring-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
# Inside the private bus: start the daemon with a fresh "login" keyring unlocked by a throw-away
# password (read from standard input), then run the command. The marker tells the command that it
# really is inside this wrapper.
status=0
dbus-run-session -- sh -c '
  printf "%s" "ldv-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 77
  LDV_PRIVATE_KEYRING="$HOME" "$@"
' private-keyring "$@" || status=$?
exit $status
