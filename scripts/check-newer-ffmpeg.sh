#!/usr/bin/env bash
# Compiles (syntax only) every source that includes FFmpeg's headers against
# another FFmpeg's headers, e.g. those of the next Debian release unpacked
# from its -dev packages:
#   apt-get download libavutil-dev libavcodec-dev ... (of that release)
#   for f in *.deb; do dpkg-deb -x "$f" /tmp/ffmpeg-next; done
#   scripts/check-newer-ffmpeg.sh /tmp/ffmpeg-next/usr/include/x86_64-linux-gnu
# Uses the compile commands of BUILD_DIR (default build/). Exits non-zero
# when a file does not compile.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
HEADERS="${1:?usage: $0 FFMPEG_INCLUDE_DIR}"
[ -f "$HEADERS/libavutil/version.h" ] || { echo "no libavutil/version.h under $HEADERS" >&2; exit 2; }
python3 - "$BUILD_DIR/compile_commands.json" "$HEADERS" "$ROOT" <<'PY'
import json, re, shlex, subprocess, sys
commands, headers, root = sys.argv[1], sys.argv[2], sys.argv[3]
failed = checked = 0
for entry in json.load(open(commands)):
    source = entry["file"]
    if not source.startswith(root) or not source.endswith(".cpp"):
        continue
    try:
        text = open(source, encoding="utf-8", errors="replace").read()
    except OSError:
        continue
    if not re.search(r'#include\s*[<"](libav|libsw|platform/ffmpeg_compat\.h)', text):
        continue
    args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    if args and args[0].endswith("ccache"):
        args = args[1:]
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        out.append(a)
    out = [out[0], "-isystem", headers, "-fsyntax-only"] + out[1:]
    checked += 1
    result = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    if result.returncode != 0:
        failed += 1
        print("FAILED", source)
        print(result.stderr[-4000:])
print("%d files compiled against %s, %d failed" % (checked, headers, failed))
sys.exit(1 if failed else 0)
PY
