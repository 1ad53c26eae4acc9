#!/usr/bin/env bash
# Runs a test program on a private session bus with a mock notification
# daemon (python3-dbusmock) whose calls are logged to $VOR_NOTIFY_CALLS.
#   markup    the daemon lists "body-markup"
#   plain     it lists only "body"
#   none      no daemon on the bus at all
set -euo pipefail
mode="$1"; shift
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
export VOR_NOTIFY_CALLS="$dir/calls.log" VOR_NOTIFY_MODE="$mode"
# Debian's interpreter: the one on PATH may lack the dbusmock module.
python=/usr/bin/python3
status=0
dbus-run-session -- bash -c '
  set -e
  case "$VOR_NOTIFY_MODE" in
    markup) "$0" -m dbusmock --template notification_daemon -l "$VOR_NOTIFY_CALLS" & ;;
    plain) "$0" -m dbusmock --template notification_daemon -p "{\"capabilities\": \"body\"}" \
             -l "$VOR_NOTIFY_CALLS" & ;;
    none) exec "$@" ;;
  esac
  daemon=$!
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null \
      | grep -q "boolean true" && break
    sleep 0.1
  done
  status=0
  "$@" || status=$?
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  exit "$status"' "$python" "$@" 2> >(grep -v "Failed to set fd limit" >&2) || status=$?
exit "$status"
