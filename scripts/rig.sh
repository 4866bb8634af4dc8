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

stop_all() {
  stop_servers
  remove_folders "$RUN"
  return 0
}
fail_logs() {
  [ -f "$RUN/pa.log" ] && tail -n 20 "$RUN/pa.log" >&2
}
# shellcheck source=scripts/rig-common.sh
source "$(dirname "$0")/rig-common.sh"

# --- X display -------------------------------------------------------------
exec 3>"$RUN/displayfile"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$RUN/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
wait_for 100 test -s "$RUN/displayfile" || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$RUN/displayfile")"
wait_for 100 xdpyinfo || fail "display $DISPLAY does not answer"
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
wait_for 100 pactl info || fail "the audio server did not start"

export_rig_session

echo "rig: display $DISPLAY, audio server $PULSE_SERVER" >&2
"$@"
