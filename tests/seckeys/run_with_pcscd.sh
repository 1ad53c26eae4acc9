#!/usr/bin/env bash
# Runs a test program against the smart-card service: starts the service
# (with its virtual reader) for the test when none runs, and stops it after.
set -euo pipefail
socket=/run/pcscd/pcscd.comm
pid=""
cleanup() { if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; }
trap cleanup EXIT
if [ ! -S "$socket" ] || ! pgrep -x pcscd >/dev/null; then
  [ -x /usr/sbin/pcscd ] || { echo "pcscd is not installed" >&2; exit 1; }
  /usr/sbin/pcscd --foreground >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
  [ -S "$socket" ] || { echo "pcscd did not start" >&2; exit 1; }
fi
"$@"
