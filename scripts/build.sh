#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures and builds Pallex into build/ (or $PALLEX_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${PALLEX_BUILD_DIR:-build}
launcher=()
# A compiler cache, when one is installed, makes rebuilds of other checkouts cheap.
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${PALLEX_BUILD_TYPE:-Release}" "${launcher[@]}" "$@"
cmake --build "$BUILD_DIR" -j "${PALLEX_JOBS:-$(nproc)}"
