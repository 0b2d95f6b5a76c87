#!/usr/bin/env bash
# Takes the first-run window's pictures again, 640x400 JPEG, into
# src/app/resources/: the backend's sign-in page (FirstRunSignIn.jpg, the last
# page), the share page of a saved clip (FirstRunShare.jpg, the third page)
# and the studio over a recording the real program made of a browser window
# (FirstRunEditor.jpg, the second page); and the first page's movie
# (Tutorial.mp4, 480x300, six seconds): the real program, signed in and
# recording, its popover opened from the tray.
#
#   scripts/make-first-run-pictures.sh        # needs build/ with pelmarot, pelmarot-backend
#                                             # and pm_e2e_desktop_tests (BUILD_DIR)
#
# It starts its own headless test desktop (PM_DESKTOP_DIR, by default a new
# folder), a local backend on a free port with a database of its own, signs
# in and saves a short test clip there with curl, and shows each page in
# Chromium as a user sees it (tab strip and address bar). Chromium runs as
# root only with --no-sandbox, which adds a warning bar above every page;
# --test-type leaves that bar out. Everything it started is stopped again.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
OUT="${PICTURES_DIR:-$ROOT/src/app/resources}"
BACKEND="$BUILD_DIR/src/tools/pelmarot-backend"
[ -x "$BACKEND" ] || BACKEND="$(find "$BUILD_DIR" -name pelmarot-backend -type f -perm -u+x | head -1)"
[ -x "$BACKEND" ] || { echo "no pelmarot-backend in $BUILD_DIR: build it first" >&2; exit 1; }
for tool in chromium curl ffmpeg convert import xdotool; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

WORK="$(mktemp -d /tmp/pelmarot-pictures-XXXXXX)"
export PM_DESKTOP_DIR="${PM_DESKTOP_DIR:-$WORK/desktop}"
backend_pid=""
browser_pid=""
cleanup() {
    [ -n "$browser_pid" ] && kill "$browser_pid" 2>/dev/null || true
    [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true
    bash "$ROOT/scripts/test-desktop.sh" stop >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT

bash "$ROOT/scripts/test-desktop.sh" start >/dev/null
eval "$(bash "$ROOT/scripts/test-desktop.sh" env)"

# A free port on the loopback interface.
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
base="http://127.0.0.1:$port"
"$BACKEND" --port "$port" --database "$WORK/backend.sqlite" >"$WORK/backend.log" 2>&1 &
backend_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "$base/faqs" && break; sleep 0.1; done

# Signed in as the sign-in page does it, with a device of this script's own.
signin="$(curl -s -o /dev/null -w '%{redirect_url}' -d email=me@localhost "$base/login")"
token="${signin##*token=}"
device="$(curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d '{"model":"pictures","name":"pictures"}' "$base/v1/devices/first-run-pictures" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
auth=(-H "Authorization: Bearer $device" -H 'Accept: application/json')

# A short clip, saved and shared as the program saves it.
name="Pelmarot-clip-$(date -u +%Y-%m-%d-%H.%M.%S)UTC.mp4"
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=30" -t 4 -pix_fmt yuv420p \
    -c:v libx264 -movflags +faststart "$WORK/clip.mp4"
video="$(curl -s "${auth[@]}" -H 'Content-Type: application/json' -d "{\"name\":\"$name\"}" "$base/v1/videos" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["videoId"])')"
upload="$(curl -s "${auth[@]}" "$base/v1/videos/$video/upload/video_url" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])')"
session="$(curl -s -D - -o /dev/null -X POST -H 'x-goog-resumable: start' -H 'Content-Length: 0' "$upload" |
    tr -d '\r' | sed -n 's/^[Ll]ocation: //p')"
size="$(stat -c %s "$WORK/clip.mp4")"
curl -s -o /dev/null -X PUT -H "Content-Range: bytes 0-$((size - 1))/$size" --data-binary "@$WORK/clip.mp4" "$session"
curl -s -o /dev/null "${auth[@]}" -X PATCH -H 'Content-Type: application/json' -d '{"status":"uploaded"}' \
    "$base/v1/videos/$video"
share="$(curl -s "${auth[@]}" -H 'Content-Type: application/json' \
    -d "{\"videoId\":\"$video\",\"name\":\"Shared\",\"type\":\"link\"}" "$base/v1/shares" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["shareId"])')"

# One page in Chromium at the top-left of the screen, then the picture of
# its window, scaled to the first-run picture's size: once the window's
# title is the page's (it has loaded) and a few seconds more (painted).
picture() {
    local url=$1 out=$2 title=$3
    chromium --no-sandbox --test-type --no-first-run --no-default-browser-check --disable-gpu \
        --password-store=basic --user-data-dir="$WORK/chromium" --window-position=0,0 --window-size=1280,800 \
        "$url" >"$WORK/chromium.log" 2>&1 &
    browser_pid=$!
    for _ in $(seq 120); do
        xdotool search --onlyvisible --name "$title" >/dev/null 2>&1 && break
        sleep 0.5
    done
    xdotool search --onlyvisible --name "$title" >/dev/null 2>&1 || { echo "the page \"$title\" did not show" >&2; exit 1; }
    sleep 4
    import -window root -crop 1280x800+0+0 +repage "$WORK/page.png"
    convert "$WORK/page.png" -resize 640x400 -quality 90 "$out"
    kill "$browser_pid" 2>/dev/null || true
    wait "$browser_pid" 2>/dev/null || true
    browser_pid=""
    echo "wrote $out" >&2
}

picture "$base/login?client=mac" "$OUT/FirstRunSignIn.jpg" "Sign in to Pelmarot"
picture "$base/share/$share" "$OUT/FirstRunShare.jpg" "$name"

# The studio: the end-to-end program drives the real one (its own backend and
# profile) and writes the picture itself.
E2E="$(find "$BUILD_DIR" -name pm_e2e_desktop_tests -type f -perm -u+x | head -1)"
[ -x "$E2E" ] || { echo "no pm_e2e_desktop_tests in $BUILD_DIR: build it first" >&2; exit 1; }
PELMAROT_PICTURES_DIR="$OUT" "$E2E" --gtest_also_run_disabled_tests \
    --gtest_filter='FirstRunPictures.DISABLED_TheStudioOverARecordingOfABrowser:FirstRunPictures.DISABLED_TheTutorialMovieOfThePopover'
