#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Wayland test rig (scripts/rig.sh --wayland COMMAND): runs a command in a Wayland
# session as desktops ship one, then stops it all, also when the command fails or the
# script is interrupted:
#   - a compositor, headless, with XWayland. PALLEX_RIG_COMPOSITOR chooses it:
#       sway  (the default) wlroots: data control, virtual keyboard, foreign toplevels;
#             run as an unprivileged user (as root this script runs it as the user
#             pallex-rig, which it creates when missing);
#       kwin  KDE Plasma's KWin (a copy of kwin_wayland: the installed one carries a file
#             capability containers refuse), run as the caller, on a session bus of its
#             own, with a throwaway home, and with KWin's permission checks off, so that
#             its fake input and window management serve a process without a desktop
#             entry,
#   - a private D-Bus session bus,
#   - PipeWire with its pulse server and WirePlumber, with the virtual microphone of
#     the X11 rig (the graph runs at 44.1 kHz, so what is played is recorded unchanged).
# COMMAND itself runs as the caller.
#
# Exported to COMMAND, beside what scripts/rig.sh exports:
#   WAYLAND_DISPLAY      the compositor's socket, as an absolute path
#   SWAYSOCK             sway's IPC socket (swaymsg); not with KWin
#   PALLEX_RIG_COMPOSITOR_BUS  KWin's own session bus, where it serves its global
#                        shortcuts (a desktop portal for them runs there); not with sway
#   PALLEX_RIG_COMPOSITOR  "sway" or "kwin"
#   DISPLAY              XWayland
#   DBUS_SESSION_BUS_ADDRESS  the private session bus
#   PALLEX_RIG_MODE      "wayland"
set -uo pipefail

SWAY_RUN=""
compositor_pid=""     # KWin: ended before its bus (it ignores SIGTERM once the bus is
compositor_bus_pid="" # gone), with SIGKILL when it does not end in time

stop_all() {
  if [ -n "$compositor_pid" ]; then
    kill "$compositor_pid" 2>/dev/null || true
    for _ in $(seq 1 40); do
      kill -0 "$compositor_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$compositor_pid" 2>/dev/null || true
    wait "$compositor_pid" 2>/dev/null || true
  fi
  if [ -n "$compositor_bus_pid" ]; then
    kill "$compositor_bus_pid" 2>/dev/null || true
    wait "$compositor_bus_pid" 2>/dev/null || true
  fi
  stop_servers
  remove_folders "$RUN" ${SWAY_RUN:+"$SWAY_RUN"}
  return 0
}
fail_logs() {
  local log
  for log in "$RUN"/*.log "$SWAY_RUN"/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
}
# shellcheck source=scripts/rig-common.sh
source "$(dirname "$0")/rig-common.sh"

mkdir -p "$RUN/xdg" "$RUN/home" "$RUN/scratch" "$RUN/config" "$RUN/data" "$RUN/cache" "$RUN/state"
chmod 700 "$RUN/xdg"

# --- session bus -------------------------------------------------------------
dbus-daemon --session --nofork --nopidfile --address="unix:path=$RUN/bus" >"$RUN/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$RUN/bus"
wait_for 100 test -S "$RUN/bus" || fail "the session bus did not start"

# --- compositor --------------------------------------------------------------
# XWayland makes its socket folder when missing: it must be the shared one of every X server.
if [ ! -d /tmp/.X11-unix ] && [ "$(id -u)" -eq 0 ]; then
  mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
fi
# Its own runtime folder, owned by whoever runs it; clients reach its sockets by path.
SWAY_RUN=$(mktemp -d "${TMPDIR:-/tmp}/pallex-sway-XXXXXX")
chmod 700 "$SWAY_RUN"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  RIG_USER=${PALLEX_RIG_USER:-pallex-rig}
  if ! id "$RIG_USER" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$RIG_USER" \
      || fail "cannot create the user $RIG_USER"
  fi
  chown "$RIG_USER:" "$SWAY_RUN"
  as_user=(setpriv --reuid="$RIG_USER" --regid="$RIG_USER" --clear-groups --)
fi
COMPOSITOR=${PALLEX_RIG_COMPOSITOR:-sway}
first_socket() { # PATTERN: the first socket that matches, or failure
  local path
  for path in $1; do
    [ -S "$path" ] && { echo "$path"; return 0; }
  done
  return 1
}
export WAYLAND_DISPLAY DISPLAY
case "$COMPOSITOR" in
sway)
  cat >"$SWAY_RUN/config" <<SWAY
xwayland force
output HEADLESS-1 resolution 1280x800 position 0,0
focus_follows_mouse no
exec sh -c 'xhost +si:localuser:$(id -un) >/dev/null && echo "\$DISPLAY" > $SWAY_RUN/display'
SWAY
  "${as_user[@]}" env -i PATH=/usr/bin:/bin HOME="$SWAY_RUN" XDG_RUNTIME_DIR="$SWAY_RUN" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    WLR_HEADLESS_OUTPUTS=1 XKB_DEFAULT_LAYOUT="${PALLEX_RIG_XKB_LAYOUT:-us}" \
    sway -c "$SWAY_RUN/config" >"$SWAY_RUN/sway.log" 2>&1 &
  pids+=($!)
  sway_socket() { first_socket "$SWAY_RUN/wayland-[0-9]*"; }
  ipc_socket() { first_socket "$SWAY_RUN/sway-ipc.*.sock"; }
  wait_for 200 sway_socket || fail "sway did not start"
  wait_for 200 ipc_socket || fail "sway's IPC socket did not appear"
  export SWAYSOCK
  WAYLAND_DISPLAY=$(sway_socket)
  SWAYSOCK=$(ipc_socket)
  wait_for 200 swaymsg -t get_version || fail "sway does not answer"
  ;;
kwin)
  command -v kwin_wayland >/dev/null || fail "kwin_wayland is not installed (Debian: kwin-wayland)"
  cp "$(command -v kwin_wayland)" "$SWAY_RUN/kwin_wayland"
  mkdir -p "$SWAY_RUN/home"
  # KWin runs as the caller: it grants its restricted protocols (fake input, window
  # management) only to clients whose executable it can read in /proc, which it cannot
  # for another user's processes.
  chown -R "$(id -u):$(id -g)" "$SWAY_RUN"
  # KWin's own session bus (it serves its shortcuts there).
  env -i PATH=/usr/bin:/bin HOME="$SWAY_RUN/home" \
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$SWAY_RUN/bus" \
    >"$SWAY_RUN/kwin-dbus.log" 2>&1 &
  compositor_bus_pid=$!
  wait_for 100 test -S "$SWAY_RUN/bus" || fail "KWin's session bus did not start"
  # The command KWin starts once XWayland runs tells the display's name.
  env -i PATH=/usr/bin:/bin HOME="$SWAY_RUN/home" XDG_RUNTIME_DIR="$SWAY_RUN" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$SWAY_RUN/bus" \
    XDG_CURRENT_DESKTOP=KDE KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 QT_QPA_PLATFORM=wayland \
    XKB_DEFAULT_LAYOUT="${PALLEX_RIG_XKB_LAYOUT:-us}" \
    "$SWAY_RUN/kwin_wayland" --virtual --width 1280 --height 800 \
    --socket wayland-kwin --no-lockscreen --xwayland \
    "sh -c 'xhost +si:localuser:$(id -un) >/dev/null && echo \$DISPLAY > $SWAY_RUN/display'" \
    >"$SWAY_RUN/kwin.log" 2>&1 &
  compositor_pid=$!
  wait_for 300 test -S "$SWAY_RUN/wayland-kwin" || fail "KWin did not start"
  WAYLAND_DISPLAY="$SWAY_RUN/wayland-kwin"
  export PALLEX_RIG_COMPOSITOR_BUS="unix:path=$SWAY_RUN/bus"
  ;;
*) fail "unknown compositor $COMPOSITOR (sway or kwin)" ;;
esac
export PALLEX_RIG_COMPOSITOR="$COMPOSITOR"
wait_for 300 test -s "$SWAY_RUN/display" || fail "XWayland did not start"
DISPLAY=$(head -n 1 "$SWAY_RUN/display")
wait_for 200 xdpyinfo || fail "XWayland ($DISPLAY) does not answer"

# --- audio: PipeWire, WirePlumber, pipewire-pulse ----------------------------
export XDG_RUNTIME_DIR="$RUN/xdg"
mkdir -p "$RUN/pw/pipewire/pipewire.conf.d"
cat >"$RUN/pw/pipewire/pipewire.conf.d/rate.conf" <<'PW'
context.properties = {
    default.clock.rate = 44100
    default.clock.allowed-rates = [ 44100 ]
}
PW
audio_env=(env HOME="$RUN/home" XDG_CONFIG_HOME="$RUN/pw" XDG_STATE_HOME="$RUN/home" PIPEWIRE_DEBUG=1)
"${audio_env[@]}" pipewire >"$RUN/pipewire.log" 2>&1 &
pids+=($!)
wait_for 200 test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "PipeWire did not start"
"${audio_env[@]}" wireplumber >"$RUN/wireplumber.log" 2>&1 &
pids+=($!)
"${audio_env[@]}" pipewire-pulse >"$RUN/pipewire-pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
wait_for 200 pactl info || fail "pipewire-pulse did not start"
pactl load-module module-null-sink sink_name=speaker rate=44100 channels=2 >/dev/null \
  || fail "cannot make the speaker"
pactl load-module module-null-sink sink_name=micfeed rate=44100 channels=1 \
  sink_properties=device.description=MicFeed >/dev/null || fail "cannot make the microphone's feed"
pactl load-module module-remap-source master=micfeed.monitor source_name=vmic channels=1 channel_map=mono \
  source_properties=device.description=VirtualMic >/dev/null || fail "cannot make the virtual microphone"
wait_for 200 sh -c 'pactl list short sources | grep -q "vmic"' || fail "the virtual microphone did not appear"
pactl set-default-sink speaker
pactl set-default-source vmic

export PALLEX_RIG_MODE=wayland
export_rig_session

echo "rig: Wayland $WAYLAND_DISPLAY (XWayland $DISPLAY), audio server $PULSE_SERVER" >&2
"$@"
