#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package of Pallex into build/ (pallex_VERSION_ARCH.deb).
#   scripts/package.sh           build the package
#   scripts/package.sh --check   also check it without installing it: its dependencies
#                                resolve (apt-get --simulate), and `pallex --version` and
#                                `korvane --version` answer from its files unpacked into a
#                                temporary folder
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${PALLEX_BUILD_DIR:-build}

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

bash scripts/build.sh
rm -f "$BUILD_DIR"/pallex_*.deb
(cd "$BUILD_DIR" && cpack -G DEB)
deb=$(ls "$BUILD_DIR"/pallex_*.deb)
echo "package: $deb"

if [ "$check" -eq 1 ]; then
  # The machine stays as it was: nothing is installed, so a later `pallex` on the PATH
  # is still the user's own.
  apt-get install --simulate --no-install-recommends "$(realpath "$deb")" >/dev/null
  unpacked=$(mktemp -d)
  trap 'rm -rf "$unpacked"' EXIT
  dpkg-deb -x "$deb" "$unpacked"
  "$unpacked/usr/bin/pallex" --version
  "$unpacked/usr/bin/korvane" --version
fi
