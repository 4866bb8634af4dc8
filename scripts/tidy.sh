#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs clang-tidy with the checks of .clang-tidy on the C++ sources of engine/ and app/
# with the compile commands of build/ (or $PALLEX_BUILD_DIR, made by scripts/build.sh).
# Only the lines changed since a base revision are held to the checks (default base:
# where this branch left main, or the previous commit when HEAD is main): older code is
# cleaned as it is touched. Any finding on those lines fails.
#   tidy.sh           the lines changed since the default base
#   tidy.sh REV       the lines changed since REV
#   tidy.sh --all     every source, every line
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${PALLEX_BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  echo "tidy: no $BUILD_DIR/compile_commands.json; run scripts/build.sh first" >&2
  exit 2
fi

line_filter=()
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
  sources=('engine/*.cpp' 'engine/*.h' 'app/*.cpp' 'app/*.h')
  mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- 'engine/*.cpp' 'app/*.cpp')
  # The changed lines of sources and headers, as clang-tidy's line filter: a finding
  # elsewhere in a checked file, or in a header it includes, is not reported.
  filter=$(git diff -U0 --diff-filter=d "$base" -- "${sources[@]}" | /usr/bin/python3 -c '
import json, re, sys
ranges = {}
name = None
for line in sys.stdin:
    if line.startswith("+++ "):
        path = line[4:].strip()
        name = path[2:] if path.startswith("b/") else None
    elif line.startswith("@@") and name:
        m = re.match(r"@@ -\S+ \+(\d+)(?:,(\d+))? @@", line)
        start, count = int(m.group(1)), int(m.group(2) or "1")
        if count:
            ranges.setdefault(name, []).append([start, start + count - 1])
print(json.dumps([{"name": n, "lines": r} for n, r in ranges.items()]))
')
  line_filter=("-line-filter=$filter")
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
  | xargs -0 -n 4 -P "${PALLEX_JOBS:-$(nproc)}" clang-tidy -p "$BUILD_DIR" --quiet --warnings-as-errors='*' "${line_filter[@]}"
