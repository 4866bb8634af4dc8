#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets of the readers of untrusted files with clang, libFuzzer and
# the address and undefined-behaviour sanitizers (into build-fuzz/, or
# $PALLEX_FUZZ_BUILD_DIR), then runs each one for the given number of seconds
# (default 30), seeded from the test fixtures.
#   bash scripts/fuzz.sh [seconds] [target...]
# Targets: TarArchive ZipArchive PickleReader NemoConfig TokenizerVocabulary ModelFile.
# What each run finds is kept in <build>/corpus/<target>/ for the next run; an input that
# crashes a reader lands in <build>/crashes/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(TarArchive ZipArchive PickleReader NemoConfig TokenizerVocabulary ModelFile)
fi
BUILD_DIR=${PALLEX_FUZZ_BUILD_DIR:-build-fuzz}
CC_BIN=${PALLEX_FUZZ_CC:-clang-14}
CXX_BIN=${PALLEX_FUZZ_CXX:-clang++-14}

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_C_COMPILER="$CC_BIN" -DCMAKE_CXX_COMPILER="$CXX_BIN" \
  -DCMAKE_C_FLAGS_FUZZ="-O1 -g" -DCMAKE_CXX_FLAGS_FUZZ="-O1 -g" \
  -DPALLEX_BUILD_FUZZERS=ON -DPALLEX_BUILD_APP=OFF -DPALLEX_BUILD_TESTS=OFF -DPALLEX_BUILD_BENCH=OFF \
  "${launcher[@]}" >/dev/null
build_targets=(fuzz-seeds)
for t in "${targets[@]}"; do build_targets+=("${t}Fuzzer"); done
cmake --build "$BUILD_DIR" -j "${PALLEX_JOBS:-2}" --target "${build_targets[@]}"

seeds="$BUILD_DIR/seeds"
rm -rf "$seeds"
"$BUILD_DIR/fuzz/fuzz-seeds" tests/data "$seeds"
mkdir -p "$BUILD_DIR/crashes"

seed_folder() {
  case "$1" in
    TarArchive) echo tar ;;
    ZipArchive) echo zip ;;
    PickleReader) echo pickle ;;
    NemoConfig) echo config ;;
    TokenizerVocabulary) echo vocabulary ;;
    ModelFile) echo modelfile ;;
    *) echo "unknown fuzz target: $1" >&2; exit 2 ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in "${targets[@]}"; do
  corpus="$BUILD_DIR/corpus/$t"
  mkdir -p "$corpus"
  echo "fuzz: $t for ${seconds}s"
  if ! nice -n 10 "$BUILD_DIR/fuzz/${t}Fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$BUILD_DIR/crashes/$t-" \
    "$corpus" "$seeds/$(seed_folder "$t")" 2>"$BUILD_DIR/$t.log"; then
    status=1
    tail -n 60 "$BUILD_DIR/$t.log" >&2
    echo "fuzz: $t FAILED; the input is in $BUILD_DIR/crashes/" >&2
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$BUILD_DIR/$t.log" | sed "s/^/fuzz: $t /"
  fi
done
exit "$status"
