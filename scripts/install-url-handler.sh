#!/usr/bin/env bash
# Registers Pelmarot as the handler of its URL schemes ("pelmarot:" sign-in
# callbacks and the Dropbox "db-<app key>:" redirect) for the current user:
# writes pelmarot-url-handler.desktop into $XDG_DATA_HOME/applications and,
# when the tools are there, makes it the default handler. Never fails the
# caller: a missing tool only skips that step.
#   scripts/install-url-handler.sh /path/to/pelmarot [dropbox-app-key]
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
EXE="${1:-}"
KEY="${2:-${PELMAROT_DROPBOX_APP_KEY:-q7wmz2kd5rx9tbn}}"
if [[ -z "$EXE" || ! -x "$EXE" ]]; then
  echo "install-url-handler: no program at '$EXE'; skipped" >&2
  exit 0
fi
if [[ ! "$KEY" =~ ^[a-z0-9]+$ ]]; then
  echo "install-url-handler: unusable Dropbox app key; skipped" >&2
  exit 0
fi
EXE="$(cd "$(dirname "$EXE")" && pwd)/$(basename "$EXE")"
APPS="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$APPS" 2>/dev/null || { echo "install-url-handler: cannot make $APPS; skipped" >&2; exit 0; }
ENTRY="$APPS/pelmarot-url-handler.desktop"
TMP="$ENTRY.tmp.$$"
# The path goes inside double quotes: escape what the desktop-entry rules require.
ESCAPED="$(printf '%s' "$EXE" | sed -e 's/[\\"`$]/\\\\&/g' -e 's/[|&]/\\&/g')"
sed -e "s|@EXEC@|$ESCAPED|" -e "s|@DROPBOX_SCHEME@|db-$KEY|" \
  "$ROOT/resources/pelmarot-url-handler.desktop.in" > "$TMP" 2>/dev/null && mv -f "$TMP" "$ENTRY" || {
  rm -f "$TMP"; echo "install-url-handler: cannot write $ENTRY; skipped" >&2; exit 0; }
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default pelmarot-url-handler.desktop x-scheme-handler/pelmarot >/dev/null 2>&1 || true
  xdg-mime default pelmarot-url-handler.desktop "x-scheme-handler/db-$KEY" >/dev/null 2>&1 || true
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$APPS" >/dev/null 2>&1 || true
fi
exit 0
