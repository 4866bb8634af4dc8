#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures and builds Pallex into build/ (or $PALLEX_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${PALLEX_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${PALLEX_BUILD_TYPE:-Release}" "$@"
cmake --build "$BUILD_DIR" -j "${PALLEX_JOBS:-$(nproc)}"
