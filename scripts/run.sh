#!/usr/bin/env bash
# Build Pelmarot (installing missing Debian packages first) and start it.
# Arguments are passed to the program. BUILD_DIR is honoured.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export BUILD_DIR

bash "$ROOT/scripts/bootstrap.sh"
exec "$BUILD_DIR/src/pelmarot" "$@"
