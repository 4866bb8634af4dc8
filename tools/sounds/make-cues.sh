#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the two dictation cues in resources/sounds/ with sox (44.1 kHz, 16-bit, mono):
#   Pop.wav   a soft rising pop as recording starts
#   Blow.wav  a soft falling breath of filtered noise as recording stops
# -R keeps the noise the same on every run, so the files only change with this recipe.
set -euo pipefail
out="$(cd "$(dirname "$0")/../.." && pwd)/resources/sounds"
mkdir -p "$out"
fmt=(-R -r 44100 -c 1 -b 16 -e signed-integer)

sox "${fmt[@]}" -n "$out/Pop.wav" synth 0.09 sine 520-1100 \
  fade q 0.004 0.09 0.07 vol 0.35
sox "${fmt[@]}" -n "$out/Blow.wav" synth 0.32 pinknoise \
  lowpass 1400 highpass 250 fade q 0.03 0.32 0.24 vol 0.5 gain -n -14
echo "wrote $out/Pop.wav $out/Blow.wav"
