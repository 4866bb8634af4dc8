#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up everything and starts Pallex, as you, in your desktop session.
#
#   bash scripts/run.sh [--autostart | --no-autostart]
#
# Missing Debian packages that building and running need are installed with sudo (the
# only step that asks for it); pallex and korvane alone (no tests, no benchmarks) are
# built into build-app/ and Pallex is started with your display, your audio server and
# your ~/.config. For you alone, `pallex` and `korvane` are linked into ~/.local/bin and
# a menu entry is put into ~/.local/share/applications; --autostart also starts Pallex
# when you log in (~/.config/autostart), --no-autostart stops that again.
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
build_dir=${PALLEX_BUILD_DIR:-build-app}
if [ -e "$build_dir" ] && [ ! -w "$build_dir" ]; then
  echo "run.sh: $build_dir/ is not writable by you (made by an earlier run as root?);" >&2
  echo "        remove it with: sudo rm -rf $build_dir" >&2
  exit 1
fi

bash scripts/install-deps.sh --run
PALLEX_BUILD_DIR="$build_dir" bash scripts/build.sh -DPALLEX_BUILD_TESTS=OFF -DPALLEX_BUILD_BENCH=OFF
binary="$root/$build_dir/app/pallex"
korvane="$root/$build_dir/engine/korvane"

# The two programs on your PATH: links into ~/.local/bin (Debian's ~/.profile puts that
# folder on the PATH of every login once it exists).
bin_dir="$HOME/.local/bin"
mkdir -p "$bin_dir"
for program in "$binary" "$korvane"; do
  link="$bin_dir/$(basename "$program")"
  # A program of the same name that is not one of our links stays.
  if [ -e "$link" ] && [ ! -L "$link" ]; then
    echo "run.sh: $link exists and is not a link made by run.sh; left as it is" >&2
    continue
  fi
  ln -sfn "$program" "$link"
done
"$korvane" --version >/dev/null
case ":$PATH:" in
  *":$bin_dir:"*) echo "run.sh: pallex and korvane are in $bin_dir" ;;
  *) echo "run.sh: pallex and korvane are in $bin_dir, which is on your PATH from your next login;"
     echo "        until then run them as $bin_dir/korvane and $bin_dir/pallex" ;;
esac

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
