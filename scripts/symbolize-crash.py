#!/usr/bin/env python3
"""Turns a saved crash report into function names and source lines.

    scripts/symbolize-crash.py REPORT [PROGRAM]

REPORT is a report of the crash folder ($XDG_STATE_HOME/Pelmarot/crashes:
pending.crash, or sent/crash-*.pb). Its frames inside the program are looked
up with addr2line (binutils) in PROGRAM, by default the program file the
report names; the program's build id must match the report's (a rebuilt
program gives wrong lines). Detached debug information is used when it is
installed under /usr/lib/debug/.build-id. Frames in other libraries are
shown as addresses.
"""
import datetime
import os
import re
import subprocess
import sys

STRINGS = {1: "app_identifier", 2: "app_version", 3: "short_version", 5: "signal_name", 9: "os_name",
           10: "attachment_name", 13: "module_build_id", 14: "module_path"}
NUMBERS = {4: "signal", 6: "crash_time", 7: "process_id", 12: "module_load_address", 15: "module_size"}


def varint(data, at):
    value, shift = 0, 0
    while True:
        if at >= len(data) or shift > 63:
            raise ValueError("the report is cut short")
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def decode(data):
    report = {"frames": []}
    at = 0
    while at < len(data):
        key, at = varint(data, at)
        field, kind = key >> 3, key & 7
        if kind == 0:
            value, at = varint(data, at)
            if field == 8:
                report["frames"].append(value)
            elif field in NUMBERS:
                report[NUMBERS[field]] = value
        elif kind == 2:
            size, at = varint(data, at)
            chunk = data[at:at + size]
            if len(chunk) != size:
                raise ValueError("the report is cut short")
            at += size
            if field == 8:  # packed frames
                inner = 0
                while inner < len(chunk):
                    value, inner = varint(chunk, inner)
                    report["frames"].append(value)
            elif field in STRINGS:
                report[STRINGS[field]] = chunk.decode("utf-8", "replace")
        elif kind == 1:
            at += 8
        elif kind == 5:
            at += 4
        else:
            raise ValueError("not a crash report (wire type %d)" % kind)
    return report


def build_id(program):
    try:
        notes = subprocess.run(["readelf", "-n", program], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    found = re.search(r"Build ID:\s*([0-9a-f]+)", notes)
    return found.group(1) if found else None


def main(argv):
    if len(argv) not in (2, 3) or argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr if len(argv) not in (2, 3) else sys.stdout)
        return 0 if len(argv) == 2 else 2
    with open(argv[1], "rb") as f:
        try:
            report = decode(f.read())
        except ValueError as error:
            print("%s: %s" % (argv[1], error), file=sys.stderr)
            return 1
    when = datetime.datetime.fromtimestamp(report.get("crash_time", 0), datetime.timezone.utc)
    print("%s %s, %s, process %d, %s" % (report.get("app_identifier", "?"), report.get("app_version", "?"),
                                        report.get("signal_name", "?"), report.get("process_id", 0),
                                        when.strftime("%Y-%m-%d %H:%M:%S UTC")))
    load = report.get("module_load_address")
    size = report.get("module_size", 0)
    wanted = report.get("module_build_id", "")
    program = argv[2] if len(argv) == 3 else report.get("module_path", "")
    if load is None or not size:
        print("The report names no module (written by an older version): frames stay addresses.", file=sys.stderr)
    print("program %s, build id %s, loaded at 0x%x" % (program or "?", wanted or "?", load or 0))
    names = {}
    if load is not None and size and program:
        have = build_id(program)
        if wanted and have and have != wanted:
            print("%s has build id %s, not the report's %s: give the program that crashed" % (program, have, wanted),
                  file=sys.stderr)
            return 1
        debug = "/usr/lib/debug/.build-id/%s/%s.debug" % (wanted[:2], wanted[2:]) if wanted else ""
        lookup = debug if debug and os.path.exists(debug) else program
        inside = [(i, frame) for i, frame in enumerate(report["frames"]) if load <= frame < load + size]
        # A frame above the first is a return address: its call is the byte before.
        offsets = ["0x%x" % (frame - load - (1 if i > 0 else 0)) for i, frame in inside]
        if offsets:
            try:
                out = subprocess.run(["addr2line", "-f", "-C", "-e", lookup] + offsets, capture_output=True,
                                     text=True, check=True).stdout.splitlines()
            except (OSError, subprocess.CalledProcessError) as error:
                print("addr2line failed: %s" % error, file=sys.stderr)
                return 1
            for (i, _), function, line in zip(inside, out[0::2], out[1::2]):
                names[i] = "%s at %s" % (function, line)
    for i, frame in enumerate(report["frames"]):
        print("#%-3d 0x%016x %s" % (i, frame, names.get(i, "(outside the program)" if load is not None and size
                                                          else "")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
