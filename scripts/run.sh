#!/usr/bin/env bash
# Build Pelmarot (installing the missing Debian packages it needs to build
# and run first, with sudo), install it for the current user and start the
# installed copy. Arguments are passed to the program. Run it as yourself,
# never as root: the program runs as the user who starts it.
#
# It builds the two programs alone (no tests), without debug information,
# into build-app/ (BUILD_DIR chooses another folder; an existing build folder
# is used as it is configured).
#
# The programs `pelmarot` and `pelmarot-backend` are installed into
# ~/.local/bin (PELMAROT_INSTALL_DIR): the autostart entry, the relaunches,
# the URL handler and the launcher entry start that copy, which stays when the
# build folder is cleaned or rebuilt.
#
# The local backend (pelmarot-backend) listens on 127.0.0.1:8765. Pelmarot
# itself starts it (detached) when its backend is that address and nothing
# answers there, and never stops it: it keeps running when Pelmarot quits or
# relaunches, so sign-in and sharing work after a relaunch and at login. Its
# output goes to $XDG_STATE_HOME/Pelmarot/local-backend.log. To use
# another backend, set the settings "BackendBaseURL" and "WebApplicationURL"
# (see README); PELMAROT_NO_LOCAL_BACKEND=1 keeps Pelmarot from starting the
# local one.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "$(id -u)" -eq 0 ]; then
    echo "run.sh: run this as your own user, not as root (it asks sudo for the packages it installs)" >&2
    exit 1
fi
BUILD_DIR="${BUILD_DIR:-$ROOT/build-app}"
export BUILD_DIR
export PELMAROT_DEBUG_INFO="${PELMAROT_DEBUG_INFO:-OFF}"
INSTALL_DIR="${PELMAROT_INSTALL_DIR:-$HOME/.local/bin}"

bash "$ROOT/scripts/bootstrap.sh" app

# Each program is copied beside its final name and renamed over it, so a copy
# that runs (a backend left running) is never written into.
mkdir -p "$INSTALL_DIR"
for program in "$BUILD_DIR/src/pelmarot" "$BUILD_DIR/src/tools/pelmarot-backend"; do
    name="$(basename "$program")"
    install -m 755 "$program" "$INSTALL_DIR/.$name.new.$$"
    mv -f "$INSTALL_DIR/.$name.new.$$" "$INSTALL_DIR/$name"
done

# Pelmarot handles its sign-in and Dropbox URLs, and the desktop's launcher
# lists it (fails soft).
bash "$ROOT/scripts/install-url-handler.sh" "$INSTALL_DIR/pelmarot" || true

exec "$INSTALL_DIR/pelmarot" "$@"
