#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package of Pallex into build/ (pallex_VERSION_ARCH.deb).
#   scripts/package.sh           build the package
#   scripts/package.sh --check   also install it with apt-get and run `pallex --version`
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
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "$(realpath "$deb")"
  /usr/bin/pallex --version
fi
