#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when a folder of app/ includes from a folder it may not (CONTRIBUTING.md, "Where
# things live in app/"): each folder includes only from the folders below it, nothing
# but the shell reaches into platform/linux/, and only platform/linux/ includes the
# desktop's and the audio server's own headers (X11, xkbcommon, Wayland, evdev, D-Bus,
# PulseAudio).
set -euo pipefail
cd "$(dirname "$0")/.."

# What each folder may include, as folders of app/ (its own folder is always allowed).
declare -A allowed=(
  [support]=""
  [platform]="support"
  [platform/linux]="platform support"
  [shortcut]="platform support"
  [transcription]="platform support"
  [history]="platform support"
  [vocabulary]="platform support"
  [dictation]="shortcut transcription history vocabulary platform support"
  [views]="dictation shortcut transcription history vocabulary platform support"
  [shell]="views dictation shortcut transcription history vocabulary platform platform/linux support"
)
desktop_headers='^#include <(X11/|xkbcommon/|wayland-|linux/input|libevdev|QDBus|QtDBus|pulse/|xcb/)'

status=0
while IFS= read -r file; do
  dir=${file#app/}
  dir=${dir%/*}
  [ "$dir" = "${file#app/}" ] && dir="" # app/main.cpp: the executable's entry, above the shell
  [ -n "$dir" ] || continue
  case "$dir" in
    views/*) dir=views ;;
  esac
  if [ -z "${allowed[$dir]+set}" ]; then
    echo "check-layers: $file: app/$dir/ is not in the layer table of scripts/check-layers.sh" >&2
    status=1
    continue
  fi
  while IFS= read -r line; do
    target=${line#*\"app/}
    target=${target%/*}
    [ "$target" = "$dir" ] && continue
    ok=0
    for folder in ${allowed[$dir]}; do
      [ "$target" = "$folder" ] && ok=1
    done
    if [ "$ok" -eq 0 ]; then
      echo "check-layers: $file includes app/$target/ (app/$dir/ may include: ${allowed[$dir]:-nothing of the app})" >&2
      status=1
    fi
  done < <(grep -E '^#include "app/' "$file" || true)
  if [ "$dir" != "platform/linux" ] && grep -qE "$desktop_headers" "$file"; then
    echo "check-layers: $file includes desktop or audio-server headers, which belong in app/platform/linux/" >&2
    status=1
  fi
done < <(git ls-files 'app/*.cpp' 'app/*.h')
[ "$status" -eq 0 ] && echo "check-layers: app/ keeps its layers"
exit "$status"
