#!/usr/bin/env bash
# instance.sh DIR PROGRAM [ARGUMENT...]: one program of the end-to-end tests,
# in a PID namespace of its own (everything ends with it): its own Xvfb and
# openbox, a session bus without service folders carrying the mock
# notification daemon (calls logged to DIR/notify.log) and the mock portal
# (answers from DIR/portal-answer, calls to DIR/portal.log), a software TPM,
# and XDG folders under DIR. With VORLITH_E2E_SINK=1, a PulseAudio null sink.
# DIR/display names the X display once it runs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
dir="$1"; shift
mkdir -p -m 0700 "$dir"
if [ "${VORLITH_E2E_INSIDE:-}" != 1 ]; then
  export VORLITH_E2E_INSIDE=1
  # Ends with the test that started it, even one killed.
  exec setpriv --pdeathsig KILL unshare --pid --fork --kill-child -- "$0" "$dir" "$@"
fi

for folder in data config runtime automation home; do mkdir -p -m 0700 "$dir/$folder"; done
export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/runtime"
export VORLITH_AUTOMATION_DIR="$dir/automation"

# A display of its own, named here: an X server of another PID namespace
# looks dead to this one's, which takes its lock and fails on its socket, so
# the lowest free display that the servers pick themselves is no choice. One
# whose socket is held is skipped; one that fails anyway is tried again.
for _ in $(seq 20); do
  number=$(( 100 + RANDOM % 900 ))
  grep -q "@/tmp/.X11-unix/X$number\$" /proc/net/unix && continue
  rm -f "$dir/display-number"
  Xvfb ":$number" -displayfd 3 -nolisten tcp -screen 0 1440x900x24 3>"$dir/display-number" >"$dir/xvfb.log" 2>&1 &
  xvfb=$!
  # A loaded machine has taken over 20 s to bring one up.
  for _ in $(seq 600); do [ -s "$dir/display-number" ] || ! kill -0 "$xvfb" 2>/dev/null && break; sleep 0.1; done
  [ "$(tr -d '\n' <"$dir/display-number")" = "$number" ] && kill -0 "$xvfb" 2>/dev/null && break
  kill "$xvfb" 2>/dev/null || true
  rm -f "$dir/display-number"
done
[ -s "$dir/display-number" ] || { echo "instance: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(tr -d '\n' <"$dir/display-number")"
echo "$DISPLAY" >"$dir/display"
openbox >"$dir/openbox.log" 2>&1 &

if [ -z "${VORLITH_TPM_TCTI:-}" ] && [ ! -e /dev/tpmrm0 ]; then
  # The same TPM across restarts of this instance: the device key stays in it.
  rm -f "$dir/tpm/tcti"
  "$root/scripts/software-tpm" "$dir/tpm" --keep >"$dir/swtpm.log" 2>&1 &
  tpm=$!
  for _ in $(seq 600); do [ -s "$dir/tpm/tcti" ] || ! kill -0 "$tpm" 2>/dev/null && break; sleep 0.1; done
  [ -s "$dir/tpm/tcti" ] || { echo "instance: the software TPM did not start" >&2; cat "$dir/swtpm.log" >&2; exit 1; }
  VORLITH_TPM_TCTI="$(cat "$dir/tpm/tcti")"
  export VORLITH_TPM_TCTI
fi

if [ "${VORLITH_E2E_SINK:-}" = 1 ]; then
  export PULSE_RUNTIME_PATH="$dir/pulse"
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
    --load="module-null-sink sink_name=e2e" --load=module-native-protocol-unix >"$dir/pulse.log" 2>&1 &
fi

# Debian's interpreter: the one on PATH may lack dbusmock.
export VORLITH_E2E_DIR="$dir"
exec dbus-run-session --config-file="$here/session-bus.conf" -- bash -c '
  /usr/bin/python3 -m dbusmock --template notification_daemon -l "$VORLITH_E2E_DIR/notify.log" \
    >"$VORLITH_E2E_DIR/dbusmock.log" 2>&1 &
  echo cancelled >"$VORLITH_E2E_DIR/portal-answer"
  /usr/bin/python3 "$VORLITH_MOCK_PORTAL" "$VORLITH_E2E_DIR/portal.log" from "$VORLITH_E2E_DIR/portal-answer" \
    >"$VORLITH_E2E_DIR/portal.out" 2>&1 &
  for name in org.freedesktop.Notifications org.freedesktop.portal.Desktop; do
    for _ in $(seq 100); do
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:$name 2>/dev/null | grep -q "boolean true" && break
      sleep 0.1
    done
  done
  exec "$@"' instance "$@"
