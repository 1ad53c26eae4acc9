#!/usr/bin/env bash
# Runs a command inside a private session bus with an unlocked keyring, as a
# desktop session would offer one. Everything runs in a PID namespace of its
# own: a keyring daemon that the bus started on demand would otherwise
# outlive the session and hold the test's output open.
set -euo pipefail
for tool in dbus-run-session gnome-keyring-daemon unshare; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
status=0
unshare --pid --fork --kill-child -- dbus-run-session -- bash -c '
  printf "test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' keyring "$@" || status=$?
exit "$status"
