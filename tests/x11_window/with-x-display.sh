#!/usr/bin/env bash
# Runs a test program on a private Xvfb, with openbox as its window manager
# ("openbox") or with none ("bare").
set -euo pipefail
mode="$1"; shift
dir="$(mktemp -d)"
server="" manager=""
cleanup() {
  for pid in $manager $server; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
exec 9>"$dir/display"
Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp 2>"$dir/xvfb.log" &
server=$!
for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
[ -s "$dir/display" ] || { cat "$dir/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$dir/display")"
unset WAYLAND_DISPLAY
if [ "$mode" = openbox ]; then
  HOME="$dir" openbox --sm-disable 2>"$dir/openbox.log" &
  manager=$!
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done
fi
status=0
"$@" || status=$?
exit "$status"
