#!/usr/bin/env bash
# Runs a test program against one kind of sound output, in a private HOME:
#   pulse  a PulseAudio server with a null sink "ring" (22050 Hz mono s16le),
#          whose monitor the test records;
#   alsa   no pulse server, and ALSA's "default" writing raw samples to
#          $VOR_ALSA_FILE;
#   none   no pulse server and no ALSA device.
set -euo pipefail
mode="$1"; shift
home="$(mktemp -d)"
pulse_pid=""
cleanup() {
  if [ -n "$pulse_pid" ]; then kill "$pulse_pid" 2>/dev/null || true; wait "$pulse_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/.config"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# An explicit server address also keeps libpulse from spawning a daemon.
export PULSE_SERVER="unix:$home/run/no-pulse"
case "$mode" in
  pulse)
    command -v pulseaudio >/dev/null || { echo "pulseaudio is missing" >&2; exit 1; }
    export PULSE_RUNTIME_PATH="$home/run/pulse"
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
      --load="module-null-sink sink_name=ring rate=22050 channels=1 format=s16le" \
      --load="module-native-protocol-unix socket=$home/run/pulse/native" >"$home/pulse.log" 2>&1 &
    pulse_pid=$!
    export PULSE_SERVER="unix:$home/run/pulse/native"
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl info >/dev/null || { cat "$home/pulse.log" >&2; exit 1; }
    ;;
  alsa)
    export VOR_ALSA_FILE="$home/alsa.raw"
    cat >"$home/.asoundrc" <<CONF
pcm.!default { type file slave.pcm "null" file "$VOR_ALSA_FILE" format "raw" }
CONF
    ;;
  none)
    printf 'pcm.!default { type hw card 99 }\n' >"$home/.asoundrc"
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
status=0
"$@" || status=$?
exit "$status"
