#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up everything and starts Pallex.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec "${PALLEX_BUILD_DIR:-build}/app/pallex" "$@"
