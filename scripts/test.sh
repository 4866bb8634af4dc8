#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up everything and runs the whole test suite:
#   1. installs the Debian packages (scripts/install-deps.sh), checks the C++ formatting and
#      the include layers of app/ (scripts/check-layers.sh),
#   2. builds (scripts/build.sh) and lints the views' QML (qmllint must report nothing),
#   3. runs the unit and gui tests, the engine's tests on emulated processors, the engine's
#      and the application's unit tests built with the address and undefined-behaviour
#      sanitizers (scripts/sanitize.sh), then the rig and e2e tests under the test rig (the
#      rig tests of Wayland sessions under its Wayland mode, on sway and on KWin),
#   4. builds the Debian package and checks it without installing it (package.sh --check),
#   5. runs clang-tidy on the lines of C++ changed since main (scripts/tidy.sh).
# Options: --label L (unit, gui, emulated, sanitize, rig, e2e, package or tidy) runs one step
# only; --no-install skips step 1. `--label sanitize` runs only the sanitized unit tests
# (scripts/sanitize.sh, built into build-sanitize/).
set -euo pipefail
cd "$(dirname "$0")/.."

label=""
install=1
while [ "$#" -gt 0 ]; do
  case "$1" in
    --label) label="$2"; shift 2 ;;
    --no-install) install=0; shift ;;
    *) echo "usage: $0 [--label unit|gui|emulated|sanitize|rig|e2e|package|tidy] [--no-install]" >&2; exit 2 ;;
  esac
done

[ "$install" -eq 1 ] && bash scripts/install-deps.sh
format_status=0
bash scripts/check-format.sh || format_status=1
bash scripts/check-layers.sh || format_status=1
bash scripts/build.sh
BUILD_DIR=${PALLEX_BUILD_DIR:-build}
# The QML module's lint: any warning fails it.
lint_status=0
cmake --build "$BUILD_DIR" --target all_qmllint || lint_status=1

run_ctest() { ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 900 "$@"; }
# The rig tests of the Wayland session, on sway and on KDE's KWin, and the recorder's
# end-of-recording test again, on PipeWire's pulse server.
run_wayland_rig() {
  local compositor result=0
  for compositor in sway kwin; do
    PALLEX_RIG_COMPOSITOR=$compositor bash scripts/rig.sh --wayland \
      ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 1800 -L '^rig$' \
      -R 'Wayland|StopKeepsTheAudioTheServerHadNotDeliveredYet' || result=1
  done
  return "$result"
}

status=0
case "$label" in
  "")
    run_ctest -L '^(unit|gui)$' -j 2 || status=1
    run_ctest -L '^emulated$' -j 2 || status=1
    bash scripts/sanitize.sh || status=1
    bash scripts/rig.sh ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 1800 -L '^(rig|e2e)$' || status=1
    run_wayland_rig || status=1
    bash scripts/package.sh --check || status=1
    bash scripts/tidy.sh || status=1
    ;;
  sanitize) bash scripts/sanitize.sh || status=1 ;;
  tidy) bash scripts/tidy.sh || status=1 ;;
  package) bash scripts/package.sh --check || status=1 ;;
  unit|gui|emulated) run_ctest -L "^${label}\$" -j 2 || status=1 ;;
  rig)
    bash scripts/rig.sh ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 1800 -L '^rig$' || status=1
    run_wayland_rig || status=1
    ;;
  e2e) bash scripts/rig.sh ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 1800 -L '^e2e$' || status=1 ;;
  *) echo "unknown label: $label" >&2; exit 2 ;;
esac
[ "$format_status" -eq 0 ] || status=1
[ "$lint_status" -eq 0 ] || status=1
exit "$status"
