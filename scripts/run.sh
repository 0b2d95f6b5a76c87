#!/usr/bin/env bash
# Build Pelmarot (installing missing Debian packages first) and start it,
# together with the local backend it signs in and shares through.
# Arguments are passed to the program. BUILD_DIR is honoured.
#
# The local backend (pelmarot-backend) listens on 127.0.0.1:8765; it is
# started here unless something already listens there, and stopped when the
# application ends. To use another backend, set the settings "BackendBaseURL"
# and "WebApplicationURL" (see README) and set PELMAROT_NO_LOCAL_BACKEND=1.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export BUILD_DIR

bash "$ROOT/scripts/bootstrap.sh"
# Pelmarot handles its sign-in and Dropbox URLs (fails soft).
bash "$ROOT/scripts/install-url-handler.sh" "$BUILD_DIR/src/pelmarot" || true

backend_pid=""
port_in_use() { (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null; }
if [ -z "${PELMAROT_NO_LOCAL_BACKEND:-}" ] && ! port_in_use; then
    "$BUILD_DIR/src/tools/pelmarot-backend" &
    backend_pid=$!
    trap '[ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true' EXIT
fi

status=0
"$BUILD_DIR/src/pelmarot" "$@" || status=$?
exit $status
