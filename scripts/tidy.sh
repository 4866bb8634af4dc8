#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs clang-tidy with the checks of .clang-tidy on the C++ sources of engine/ and app/
# changed since a base revision (default: where this branch left main, or the previous
# commit when HEAD is main), with the compile commands of build/ (or $PALLEX_BUILD_DIR,
# made by scripts/build.sh). Any finding fails. `scripts/tidy.sh --all` checks every source.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${PALLEX_BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  echo "tidy: no $BUILD_DIR/compile_commands.json; run scripts/build.sh first" >&2
  exit 2
fi

if [ "${1:-}" = "--all" ]; then
  mapfile -t files < <(git ls-files 'engine/*.cpp' 'app/*.cpp')
else
  base=${1:-}
  if [ -z "$base" ]; then
    if git rev-parse -q --verify main >/dev/null && [ "$(git rev-parse HEAD)" != "$(git rev-parse main)" ]; then
      base=$(git merge-base HEAD main)
    elif git rev-parse -q --verify HEAD~1 >/dev/null; then
      base=HEAD~1
    else
      echo "tidy: no earlier revision to compare with; nothing to check"
      exit 0
    fi
  fi
  mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- 'engine/*.cpp' 'app/*.cpp')
fi
# Only sources the build compiles (the compile commands know them).
checked=()
for f in "${files[@]}"; do
  if grep -qF "$PWD/$f\"" "$BUILD_DIR/compile_commands.json"; then
    checked+=("$f")
  fi
done
if [ "${#checked[@]}" -eq 0 ]; then
  echo "tidy: no changed C++ sources"
  exit 0
fi
echo "tidy: ${#checked[@]} files"
printf '%s\0' "${checked[@]}" \
  | xargs -0 -n 4 -P "${PALLEX_JOBS:-$(nproc)}" clang-tidy -p "$BUILD_DIR" --quiet --warnings-as-errors='*'
