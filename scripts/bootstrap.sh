#!/usr/bin/env bash
# Install what Pelmarot needs on Debian 12 and build it.
#
#   scripts/bootstrap.sh          # missing Debian packages, then configure + build
#   scripts/bootstrap.sh deps     # only the packages
#   scripts/bootstrap.sh build    # only configure (if needed) + build
#
# Idempotent: apt runs only when a package is missing, cmake configures only
# when the build folder is not configured yet. BUILD_DIR overrides the build
# folder (default: build/ in the repository). Run as root (or with sudo
# available) on Debian 12.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}"

PACKAGES=(
    # toolchain
    build-essential cmake ninja-build pkg-config
    # Qt
    qt6-base-dev qt6-multimedia-dev qt6-svg-dev
    # FFmpeg / x264
    libavformat-dev libavdevice-dev libavfilter-dev libswscale-dev libswresample-dev libx264-dev
    # libraries
    libspdlog-dev nlohmann-json3-dev libsecret-1-dev libssl-dev libsqlite3-dev
    libcpp-httplib-dev libprotobuf-c-dev
    # bulk uploads over HTTP (platform/http): Qt's HTTP/1 pipeline moves request
    # bodies in 16 KiB steps through its event loop, far below the link's speed
    libcurl4-openssl-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # static checks (scripts/tidy.sh runs clang-tidy with .clang-tidy)
    clang-tidy
    # X11 and sound
    libx11-dev libxi-dev libxtst-dev libxrandr-dev libpulse-dev libudev-dev
    # headless test desktop (scripts/test-desktop.sh)
    xvfb xauth x11-utils xdotool pulseaudio pulseaudio-utils dbus dbus-x11
    gnome-keyring libsecret-tools trayer xcompmgr
    # xdg-open and xdg-mime: the URL handler is registered and tested with them
    xdg-utils
    # the package test (tests/package): dpkg-shlibdeps for CPack's dependencies,
    # and the validators of the installed launcher entry and metadata
    dpkg-dev desktop-file-utils appstream
    # media tools, playback codecs, fonts
    ffmpeg imagemagick gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
    fonts-roboto
)

log() { echo "bootstrap: $*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        log "need root to run: $*"
        exit 1
    fi
}

missing_packages() {
    local p
    for p in "${PACKAGES[@]}"; do
        if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" != "install ok installed" ]; then
            echo "$p"
        fi
    done
}

install_deps() {
    local missing
    mapfile -t missing < <(missing_packages)
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${#missing[@]} missing package(s): ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Lock::Timeout: wait for another apt/dpkg instead of failing at once.
    local apt=(apt-get -q -o DPkg::Lock::Timeout=600)
    as_root env DEBIAN_FRONTEND=noninteractive "${apt[@]}" update
    as_root env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
    mapfile -t missing < <(missing_packages)
    if [ ${#missing[@]} -gt 0 ]; then
        log "still missing after install: ${missing[*]}"
        exit 1
    fi
}

build() {
    if [ ! -f "$BUILD_DIR/CMakeCache.txt" ] || [ ! -f "$BUILD_DIR/build.ninja" ]; then
        log "configuring $BUILD_DIR ($BUILD_TYPE)"
        cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE"
    fi
    cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}"
}

case "${1:-all}" in
    all)
        install_deps
        build
        ;;
    deps) install_deps ;;
    build) build ;;
    *)
        echo "usage: $0 [all|deps|build]" >&2
        exit 2
        ;;
esac
