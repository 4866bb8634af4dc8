#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test rig: runs a command with a private X display (Xvfb, with a tray) and a
# private PulseAudio server that has a virtual microphone, then stops them all,
# also when the command fails or the script is interrupted.
#
#   scripts/rig.sh COMMAND [ARGS...]
#   scripts/rig.sh --wayland COMMAND [ARGS...]   a Wayland session instead (scripts/rig-wayland.sh)
#
# Exported to COMMAND:
#   DISPLAY              the private display
#   PULSE_SERVER         the private audio server
#   PALLEX_RIG_MIC_SINK  the sink that feeds the virtual microphone:
#                        paplay --device="$PALLEX_RIG_MIC_SINK" speech.wav
#   PALLEX_RIG_MIC       the virtual microphone (the server's default source)
#   PALLEX_RIG_DIR       a scratch folder that lives as long as the rig
#   XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME:
#                        private folders
set -uo pipefail

if [ "${1:-}" = "--wayland" ]; then
  shift
  exec bash "$(dirname "$0")/rig-wayland.sh" "$@"
fi

if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

RUN=$(mktemp -d "${TMPDIR:-/tmp}/pallex-rig-XXXXXX")
chmod 700 "$RUN"
pids=()

stop_all() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "${PALLEX_RIG_KEEP:-}" ]; then
    echo "rig: kept $RUN" >&2
  else
    rm -rf "$RUN" || true
  fi
  return 0
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "rig: $*" >&2
  [ -f "$RUN/pa.log" ] && tail -n 20 "$RUN/pa.log" >&2
  exit 1
}

# --- X display -------------------------------------------------------------
exec 3>"$RUN/displayfile"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$RUN/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 1 100); do
  [ -s "$RUN/displayfile" ] && break
  sleep 0.05
done
[ -s "$RUN/displayfile" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$RUN/displayfile")"
for _ in $(seq 1 100); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.05
done
xdpyinfo >/dev/null 2>&1 || fail "display $DISPLAY does not answer"
xset r off 2>/dev/null || true

if command -v trayer >/dev/null 2>&1 && [ -z "${PALLEX_RIG_NO_TRAY:-}" ]; then
  trayer --edge top --align right --widthtype pixel --width 200 --height 32 \
         --SetDockType false --transparent false >"$RUN/trayer.log" 2>&1 &
  pids+=($!)
fi

# --- audio server ----------------------------------------------------------
export XDG_RUNTIME_DIR="$RUN/xdg"
mkdir -p "$XDG_RUNTIME_DIR" "$RUN/home"
chmod 700 "$XDG_RUNTIME_DIR"
cat >"$RUN/pa.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$RUN/native
load-module module-null-sink sink_name=speaker rate=44100 channels=2 norewinds=1
load-module module-null-sink sink_name=micfeed rate=44100 channels=1 norewinds=1 sink_properties=device.description=MicFeed
load-module module-remap-source master=micfeed.monitor source_name=vmic source_properties=device.description=VirtualMic
set-default-sink speaker
set-default-source vmic
PA
# Neither the display nor a session bus: with them PulseAudio would find (or, through
# dbus-launch, start) a desktop's session bus and could quit when another server holds
# its name there. PulseAudio itself has no switch for D-Bus.
env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$RUN/home" \
  pulseaudio --daemonize=no --system=false --exit-idle-time=-1 -n \
  -F "$RUN/pa.pa" --log-target=stderr >"$RUN/pa.log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$RUN/native"
for _ in $(seq 1 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.05
done
pactl info >/dev/null 2>&1 || fail "the audio server did not start"

export PALLEX_RIG_MIC_SINK=micfeed
export PALLEX_RIG_MIC=vmic
export PALLEX_RIG_DIR="$RUN/scratch"
mkdir -p "$PALLEX_RIG_DIR" "$RUN/config" "$RUN/data" "$RUN/cache" "$RUN/state"
export XDG_CONFIG_HOME="$RUN/config" XDG_DATA_HOME="$RUN/data" XDG_CACHE_HOME="$RUN/cache"
export XDG_STATE_HOME="$RUN/state"

echo "rig: display $DISPLAY, audio server $PULSE_SERVER" >&2
"$@"
