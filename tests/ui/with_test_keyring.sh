#!/bin/sh
# Runs a command under a private D-Bus session with an unlocked GNOME Keyring
# (Secret Service) in a throw-away HOME, so keyring tests never touch the
# user's own keyring.
set -eu
root=$(mktemp -d "${TMPDIR:-/tmp}/halvix-keyring.XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
mkdir -p "$root/home" "$root/run"
chmod 700 "$root/run"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
export HALVIX_TEST_KEYRING=1
exec dbus-run-session -- sh -c '
  printf %s "halvix-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$@"' sh "$@"
