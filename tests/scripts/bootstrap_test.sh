#!/usr/bin/env bash
# What the set-up script says when a package is missing and the user cannot
# install it: the one command to run as root, and nothing that looks like
# progress (it said "installing 1 missing package(s)", then showed an update
# command it had not been able to run). Where root may be reached but the
# install fails, the same command is shown. Never installs anything: dpkg,
# sudo and apt-get are stand-ins. As root it runs as nobody (65534).
set -uo pipefail
ROOT="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Every package installed but one.
mkdir -p "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
for last; do :; done
[ "$last" = "xdg-utils" ] && exit 1
printf 'install ok installed'
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$CALLS"
exit 100
STUB
# sudo that refuses (no rights), and one that lets the command run.
cat >"$work/bin/sudo-refusing" <<'STUB'
#!/bin/sh
echo "sudo $*" >>"$CALLS"
exit 1
STUB
cat >"$work/bin/sudo-allowing" <<'STUB'
#!/bin/sh
[ "$1" = "-n" ] && shift
"$@"
STUB
chmod 755 "$work/bin/"*

run() {  # $1: the sudo stand-in; prints the output, returns the exit code
    rm -f "$work/sudo-bin/sudo" "$work/calls"
    mkdir -p "$work/sudo-bin"
    chmod 755 "$work/sudo-bin"
    cp "$work/bin/$1" "$work/sudo-bin/sudo"
    touch "$work/calls"
    chmod 666 "$work/calls"
    local path="$work/sudo-bin:$work/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    local as=()
    if [ "$(id -u)" -eq 0 ]; then
        command -v setpriv >/dev/null || exit 77
        as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    fi
    "${as[@]}" env -i PATH="$path" HOME="$work" CALLS="$work/calls" bash "$ROOT/scripts/bootstrap.sh" deps app \
        </dev/null 2>&1
}

line="    apt-get install --no-install-recommends xdg-utils"

# No way to root: the command, and nothing else done.
out="$(run sudo-refusing)"
status=$?
echo "$out"
[ "$status" -eq 1 ] || fail "exit status $status, not 1"
grep -qxF "$line" <<<"$out" || fail "the install command to run as root is not shown"
grep -qi "installing" <<<"$out" && fail "it speaks of installing while it cannot"
grep -q "update" <<<"$out" && fail "it shows the update command"
grep -q "apt-get" "$work/calls" && fail "apt-get ran"

# Root through sudo, but the install fails: the same command.
out="$(run sudo-allowing)"
status=$?
echo "$out"
[ "$status" -eq 1 ] || fail "exit status $status, not 1"
grep -qxF "$line" <<<"$out" || fail "a failed install does not show the command to run as root"
grep -q "need root" <<<"$out" && fail "it asks for root it had"
echo "PASS"
