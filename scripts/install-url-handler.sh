#!/usr/bin/env bash
# Registers Pelmarot as the handler of its URL schemes ("pelmarot:" sign-in
# callbacks and the Dropbox "db-<app key>:" redirect) for the current user,
# as a package does: writes the launcher entry (com.pelmarot.Pelmarot.desktop,
# the one a package installs, which names the schemes) into
# $XDG_DATA_HOME/applications with its icon, so that the desktop's launcher
# finds the program too (a second start shows the running copy's window),
# and, when the tools are there, makes it the default handler. One entry
# names the schemes: with two, GNOME's portal asks which "Pelmarot" opens
# the sign-in. The separate handler entry of earlier installs
# (pelmarot-url-handler.desktop) is removed. Never fails the caller: a
# missing tool only skips that step.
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
# The program's path goes into Exec unquoted: xdg-open's generic mode (no
# GNOME or KDE session) takes Exec's first word as it stands, quotes and all,
# and splits the rest at blanks. A path with other characters than these is
# reached through a small launcher whose own path has none of them.
plain() { [[ "$1" =~ ^[A-Za-z0-9/._+@,-]+$ ]]; }
DATA="${XDG_DATA_HOME:-$HOME/.local/share}"
if plain "$EXE"; then
  EXEC="$EXE"
else
  LAUNCHER="$DATA/pelmarot-url-handler/pelmarot"
  QUOTED="'$(printf '%s' "$EXE" | sed -e "s/'/'\\\\''/g")'"
  if plain "$LAUNCHER" && mkdir -p "$(dirname "$LAUNCHER")" 2>/dev/null &&
     printf '#!/bin/sh\nexec %s "$@"\n' "$QUOTED" > "$LAUNCHER.tmp.$$" && chmod 755 "$LAUNCHER.tmp.$$" &&
     mv -f "$LAUNCHER.tmp.$$" "$LAUNCHER"; then
    EXEC="$LAUNCHER"
  else
    rm -f "$LAUNCHER.tmp.$$"
    # Last resort: the quoted path, which GNOME's and KDE's launchers read
    # (the generic xdg-open does not). Escaped as the desktop-entry rules ask.
    echo "install-url-handler: no plain path for a launcher; xdg-open without GNOME or KDE will not reach $EXE" >&2
    EXEC="\"$(printf '%s' "$EXE" | sed -e 's/[\\"`$]/\\\\&/g')\""
  fi
fi
# sed's replacement: escape its own special characters.
REPLACEMENT="$(printf '%s' "$EXEC" | sed -e 's/[\\|&]/\\&/g' -e 's/%/%%/g')"
ENTRY="$APPS/com.pelmarot.Pelmarot.desktop"
sed -e "s|__EXEC__|$REPLACEMENT|" -e "s|@PELMAROT_DROPBOX_APP_KEY@|$KEY|" \
  "$ROOT/resources/com.pelmarot.Pelmarot.desktop.in" > "$ENTRY.tmp.$$" 2>/dev/null &&
  mv -f "$ENTRY.tmp.$$" "$ENTRY" || {
  rm -f "$ENTRY.tmp.$$"; echo "install-url-handler: cannot write $ENTRY; skipped" >&2; exit 0; }
# An earlier install's own handler entry, if it is still there (a file of
# ours, naming our scheme), so that the launcher entry is the only one.
OLD="$APPS/pelmarot-url-handler.desktop"
if [[ -f "$OLD" && ! -L "$OLD" ]] && grep -q '^MimeType=x-scheme-handler/pelmarot;' "$OLD" 2>/dev/null; then
  rm -f "$OLD"
fi
ICONS="$DATA/icons/hicolor/scalable/apps"
if mkdir -p "$ICONS" 2>/dev/null &&
   cp -f "$ROOT/resources/icons/com.pelmarot.Pelmarot.svg" "$ICONS/.com.pelmarot.Pelmarot.svg.$$" 2>/dev/null &&
   mv -f "$ICONS/.com.pelmarot.Pelmarot.svg.$$" "$ICONS/com.pelmarot.Pelmarot.svg"; then
  command -v gtk-update-icon-cache >/dev/null 2>&1 &&
    [ -f "$DATA/icons/hicolor/icon-theme.cache" ] &&
    gtk-update-icon-cache -q -t "$DATA/icons/hicolor" >/dev/null 2>&1 || true
else
  rm -f "$ICONS/.com.pelmarot.Pelmarot.svg.$$"; echo "install-url-handler: cannot install the icon into $ICONS; skipped" >&2
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default com.pelmarot.Pelmarot.desktop x-scheme-handler/pelmarot >/dev/null 2>&1 || true
  xdg-mime default com.pelmarot.Pelmarot.desktop "x-scheme-handler/db-$KEY" >/dev/null 2>&1 || true
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$APPS" >/dev/null 2>&1 || true
fi
exit 0
