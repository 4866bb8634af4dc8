#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the engine's and the application's unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-sanitize/ (or $PALLEX_SANITIZE_BUILD_DIR) and runs
# them (label unit, without the repeated AVX2 runs). Lightly optimised (-O1) and without
# benchmarks, so the extra build stays small; ccache is used when installed. Any
# sanitizer report fails the test it occurs in.
# --engine builds and runs only the engine's unit tests. The whole run of scripts/test.sh
# runs both halves: a sanitized file takes two to three times the compiler time of the
# optimised build, so this adds about half an hour on two cores without a compiler cache.
set -euo pipefail
cd "$(dirname "$0")/.."
only_engine=0
case "${1:-}" in
  --engine) only_engine=1 ;;
  "") ;;
  *) echo "usage: $0 [--engine]" >&2; exit 2 ;;
esac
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
if [ "$only_engine" -eq 0 ] && ninja -C "$BUILD_DIR" -t targets all 2>/dev/null | grep '^app_unit_tests:' >/dev/null; then
  targets+=(app_unit_tests)
fi
cmake --build "$BUILD_DIR" -j "${PALLEX_JOBS:-$(nproc)}" --target "${targets[@]}"

# Undefined behaviour stops the test; leaks of the libraries the tests load (fontconfig,
# OpenBLAS's thread pool) are not ours to fix, so leak checking stays off.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
selection=()
[ "$only_engine" -eq 1 ] && selection=(-R '^engine_unit_tests\.')
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 900 -L '^unit$' -E '\.avx2\.' "${selection[@]}" -j 2
