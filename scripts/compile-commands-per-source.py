#!/usr/bin/env python3
"""Writes a compile database with one entry per source file.

The unity build compiles each target's sources in batches, so the build's
compile_commands.json names the batch files (unity_N_cxx.cxx), not the
sources. clang-tidy would then guess a command for each source from a
neighbouring one, and a wrong guess shows up as a finding. Each source in a
batch gets the batch's command here, with the source in the batch's place.

    compile-commands-per-source.py BUILD_DIR OUT_DIR
"""
import json
import os
import re
import shlex
import sys

build_dir, out_dir = sys.argv[1], sys.argv[2]
with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
    entries = json.load(f)

include = re.compile(r'^#include "(.+)"$')
out = []
for e in entries:
    batch = e["file"]
    if "/Unity/unity_" not in batch:
        out.append(e)
        continue
    with open(batch, encoding="utf-8") as f:
        sources = [m.group(1) for m in map(include.match, f.read().splitlines()) if m]
    for source in sources:
        n = dict(e)
        n["file"] = source
        if "arguments" in n:
            n["arguments"] = [source if a == batch else a for a in n["arguments"]]
        else:
            n["command"] = " ".join(source if a == batch else shlex.quote(a)
                                    for a in shlex.split(n["command"]))
        n.pop("output", None)
        out.append(n)

os.makedirs(out_dir, exist_ok=True)
with open(os.path.join(out_dir, "compile_commands.json"), "w", encoding="utf-8") as f:
    json.dump(out, f, indent=1)
