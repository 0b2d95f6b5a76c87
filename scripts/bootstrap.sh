#!/usr/bin/env bash
# Install what Pelmarot needs on Debian 12 and build it.
#
#   scripts/bootstrap.sh             # every package (runtime, build, test), then configure + build everything
#   scripts/bootstrap.sh app         # runtime + build packages, then configure + build the two programs only
#   scripts/bootstrap.sh deps [app]  # only the packages (app: runtime + build)
#   scripts/bootstrap.sh configure [app] # only configure (if needed)
#   scripts/bootstrap.sh build [app] # only configure (if needed) + build (app: the programs only)
#
# Idempotent: apt runs only when a package is missing, cmake configures only
# when the build folder is not configured yet (a folder configured for the
# programs alone builds no tests: use another one for the tests). BUILD_DIR
# overrides the build folder (default: build/ in the repository), JOBS the
# parallel jobs, CMAKE_BUILD_TYPE the build type; PELMAROT_DEBUG_INFO=OFF
# builds without debug information. Packages are installed with sudo when
# not run as root.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}"

# What the programs need when they run, beyond the libraries the build's
# packages bring in.
# (Playback decodes with FFmpeg and plays through Qt Multimedia's PulseAudio
# sink: no GStreamer plugin is loaded.)
RUNTIME_PACKAGES=(
    # xdg-open and xdg-mime: links open in the browser; the URL handler is registered with them
    xdg-utils
    # the interface's font
    fonts-roboto
    # windows on a Wayland session without XWayland (with XWayland they stay
    # on Qt's xcb platform, where they can be placed)
    qt6-wayland
)
# What building pelmarot and pelmarot-backend needs.
BUILD_PACKAGES=(
    # toolchain; mold links the programs several times faster than GNU ld
    build-essential cmake ninja-build pkg-config mold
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
    # X11 and sound
    libx11-dev libxi-dev libxtst-dev libxrandr-dev libpulse-dev libudev-dev
    # the X server's own word on what changed on the screen (DAMAGE) and the
    # pointer's picture (XFixes): the grab compares only what was drawn on
    libxcb-damage0-dev libxcb-xfixes0-dev
    # the screen on Wayland: the desktop portal hands it over as a PipeWire stream
    libpipewire-0.3-dev
)
# What the tests, benchmarks and checks need on top.
TEST_PACKAGES=(
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # static checks: clang-tidy with .clang-tidy (scripts/tidy.sh), and both
    # with .clang-format on what a change touches (scripts/check-changed.sh)
    clang-tidy clang-format
    # headless test desktop (scripts/test-desktop.sh)
    xvfb xauth x11-utils xdotool pulseaudio pulseaudio-utils dbus dbus-x11
    gnome-keyring libsecret-tools trayer xcompmgr
    # a window manager for the tests of window geometry under one (on a display of their own)
    openbox
    # the package test (tests/package): dpkg-shlibdeps for CPack's dependencies,
    # the validators of the installed launcher entry and metadata, lintian
    # for the package, and hardening-check (devscripts) for its programs
    dpkg-dev desktop-file-utils appstream lintian devscripts
    # media tools
    ffmpeg imagemagick
    # a wall clock moved under a running program (LD_PRELOAD of libfaketime):
    # the recordings sweep and the start-up recovery after clock corrections,
    # and the local backend's limits over time
    faketime libfaketime
    # screen sharing as on a Wayland desktop (scripts/screencast-session.sh):
    # PipeWire, its session manager and its command line tools
    pipewire pipewire-bin wireplumber
    # the Wayland test desktop (scripts/wayland-desktop-run.sh): a headless
    # compositor and the desktop portal with its backend for it, which share
    # its screen through PipeWire; grim takes its screenshots; XWayland
    # holds the program's windows there
    sway xdg-desktop-portal xdg-desktop-portal-wlr grim xwayland
    # the GNOME test desktop (scripts/gnome-desktop-run.sh): a headless
    # gnome-shell on Wayland, GNOME's portal and its "Screen Share" dialog,
    # the session's parts GNOME installs beside the shell, and accessibility
    # from Python to answer that dialog (scripts/gnome-desktop.py); ~120
    # packages, ~350 MB, ~4 minutes to install on 2 cores
    gnome-shell mutter xdg-desktop-portal-gnome gnome-session-bin python3-pyatspi
)

log() { echo "bootstrap: $*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        log "need root (or sudo) to run: $*"
        exit 1
    fi
}

PACKAGES=()

missing_packages() {
    local p
    for p in "${PACKAGES[@]}"; do
        if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" != "install ok installed" ]; then
            echo "$p"
        fi
    done
}

# Whether the packages can be installed from here: as root, or through sudo
# (without a password, or asking for it on a terminal).
can_install() {
    [ "$(id -u)" -eq 0 ] && return 0
    command -v sudo >/dev/null 2>&1 || return 1
    sudo -n true 2>/dev/null && return 0
    [ -t 0 ]
}

# The one command that installs what is missing, for the user to run as root.
tell_install_command() {
    log "Pelmarot needs $# package(s) that are not installed: $*"
    log "install them as root with this command, then start again:"
    echo "    apt-get install --no-install-recommends $*" >&2
}

install_deps() {
    local missing
    mapfile -t missing < <(missing_packages)
    [ ${#missing[@]} -eq 0 ] && return 0
    if ! can_install; then
        tell_install_command "${missing[@]}"
        exit 1
    fi
    log "installing ${#missing[@]} missing package(s): ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Lock::Timeout: wait for another apt/dpkg instead of failing at once.
    local apt=(apt-get -q -o DPkg::Lock::Timeout=600)
    if ! as_root env DEBIAN_FRONTEND=noninteractive "${apt[@]}" update ||
        ! as_root env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; then
        tell_install_command "${missing[@]}"
        exit 1
    fi
    mapfile -t missing < <(missing_packages)
    if [ ${#missing[@]} -gt 0 ]; then
        log "still missing after install: ${missing[*]}"
        exit 1
    fi
}

# The programs alone: pelmarot and pelmarot-backend (and their libraries).
APP_TARGETS=(pelmarot pelmarot-backend)

configure() {
    local app="$1"
    if [ ! -f "$BUILD_DIR/CMakeCache.txt" ] || [ ! -f "$BUILD_DIR/build.ninja" ]; then
        local args=(-DCMAKE_BUILD_TYPE="$BUILD_TYPE")
        if [ -n "${PELMAROT_DEBUG_INFO:-}" ]; then
            args+=(-DPELMAROT_DEBUG_INFO="$PELMAROT_DEBUG_INFO")
        fi
        if [ "$app" = app ]; then
            args+=(-DPELMAROT_BUILD_TESTS=OFF -DPELMAROT_BUILD_BENCH=OFF)
        fi
        log "configuring $BUILD_DIR ($BUILD_TYPE${app:+, programs only})"
        cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja "${args[@]}"
    fi
}

build() {
    local app="$1"
    configure "$app"
    if [ "$app" = app ]; then
        cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target "${APP_TARGETS[@]}"
    else
        cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}"
    fi
}

# The second argument "app" limits packages and build to the programs.
set_packages() {
    if [ "${1:-}" = app ]; then
        PACKAGES=("${RUNTIME_PACKAGES[@]}" "${BUILD_PACKAGES[@]}")
    elif [ -z "${1:-}" ]; then
        PACKAGES=("${RUNTIME_PACKAGES[@]}" "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
    else
        echo "usage: $0 [all|app|deps [app]|configure [app]|build [app]]" >&2
        exit 2
    fi
}

case "${1:-all}" in
    all)
        set_packages
        install_deps
        build ""
        ;;
    app)
        set_packages app
        install_deps
        build app
        ;;
    deps)
        set_packages "${2:-}"
        install_deps
        ;;
    configure)
        set_packages "${2:-}"
        configure "${2:-}"
        ;;
    build)
        set_packages "${2:-}"
        build "${2:-}"
        ;;
    *)
        echo "usage: $0 [all|app|deps [app]|configure [app]|build [app]]" >&2
        exit 2
        ;;
esac
