#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the engine's and the application's unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-sanitize/ (or $PALLEX_SANITIZE_BUILD_DIR) and runs
# them (label unit, without the repeated AVX2 runs). Lightly optimised (-O1) and without
# benchmarks, so the extra build stays small; ccache is used when installed. Any
# sanitizer report fails the test it occurs in.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${PALLEX_SANITIZE_BUILD_DIR:-build-sanitize}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE=-O1 -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
  -DPALLEX_SANITIZE=address,undefined -DPALLEX_BUILD_BENCH=OFF "${launcher[@]}"
targets=(engine_unit_tests)
# The application's unit tests where the application is built (PALLEX_BUILD_APP).
if ninja -C "$BUILD_DIR" -t targets all 2>/dev/null | grep '^app_unit_tests:' >/dev/null; then
  targets+=(app_unit_tests)
fi
cmake --build "$BUILD_DIR" -j "${PALLEX_JOBS:-$(nproc)}" --target "${targets[@]}"

# Undefined behaviour stops the test; leaks of the libraries the tests load (fontconfig,
# OpenBLAS's thread pool) are not ours to fix, so leak checking stays off.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 900 -L '^unit$' -E '\.avx2\.' -j 2
