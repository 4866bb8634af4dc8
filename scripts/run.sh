#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up everything and starts Pallex, as you, in your desktop session.
#
#   bash scripts/run.sh [--autostart | --no-autostart]
#
# Missing Debian packages are installed with sudo (the only step that asks for it);
# Pallex is built into build/ and started with your display, your audio server and
# your ~/.config. A menu entry is installed for you in ~/.local/share/applications;
# --autostart also starts Pallex when you log in (~/.config/autostart), --no-autostart
# stops that again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

autostart=""
case "${1:-}" in
  "") ;;
  --autostart) autostart=on ;;
  --no-autostart) autostart=off ;;
  *) echo "usage: $0 [--autostart | --no-autostart]" >&2; exit 2 ;;
esac

# A desktop application started as root talks to root's audio server (none, or the
# wrong one) and writes its settings into root's home.
if [ "$(id -u)" -eq 0 ] && [ -z "${PALLEX_ALLOW_ROOT:-}" ]; then
  echo "run.sh: start Pallex as yourself, not as root: bash scripts/run.sh" >&2
  echo "        (it asks for sudo only to install missing packages)" >&2
  exit 1
fi
if [ -e build ] && [ ! -w build ]; then
  echo "run.sh: build/ is not writable by you (made by an earlier run as root?);" >&2
  echo "        remove it with: sudo rm -rf build" >&2
  exit 1
fi

bash scripts/install-deps.sh
bash scripts/build.sh
binary="$root/${PALLEX_BUILD_DIR:-build}/app/pallex"

# The menu entry and icon, for this user, pointing at this build.
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
entry=com.northquill.pallex.desktop
mkdir -p "$data_home/applications" "$data_home/icons/hicolor/scalable/apps"
sed "s|^Exec=.*|Exec=\"$binary\"|" resources/$entry >"$data_home/applications/$entry"
cp resources/icons/com.northquill.pallex.svg "$data_home/icons/hicolor/scalable/apps/"
case "$autostart" in
  on)
    mkdir -p "$config_home/autostart"
    { cat "$data_home/applications/$entry"; echo "X-GNOME-Autostart-enabled=true"; } >"$config_home/autostart/$entry"
    echo "run.sh: Pallex starts when you log in ($config_home/autostart/$entry)"
    ;;
  off)
    rm -f "$config_home/autostart/$entry"
    echo "run.sh: Pallex no longer starts when you log in"
    ;;
esac

exec "$binary"
