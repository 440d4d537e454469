#!/usr/bin/env bash
# Checks the lock rules written into the engine's code (GUARDED_BY, REQUIRES, ...: see
# src/engine/thread_annotations.h) with clang's thread-safety analysis, as errors. The analysis runs
# while clang reads the code, so each translation unit is only parsed (-fsyntax-only) and nothing is
# generated. What to parse, with which include paths, definitions and language standard, comes from
# the build folder's compile database, whichever compiler configured it.
# Usage: scripts/check-thread-safety.sh BUILD [JOBS]
set -euo pipefail
build=$(cd "${1:?usage: check-thread-safety.sh BUILD [JOBS]}" && pwd)
jobs=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
out=$build/thread-safety
rm -rf "$out" && mkdir -p "$out"

# One clang response file per translation unit under src/engine/.
python3 - "$build/compile_commands.json" "$root/src/engine/" "$out" <<'PY'
import json, os, shlex, sys
database, folder, out = sys.argv[1:4]
for entry in json.load(open(database)):
    here = entry["directory"]
    source = os.path.realpath(os.path.join(here, entry["file"]))
    if not source.startswith(folder):
        continue
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    keep, rest = [], iter(words[1:])
    for w in rest:
        if w in ("-I", "-isystem", "-D"):
            w += next(rest)
        if w.startswith("-isystem"):
            keep += ["-isystem", os.path.join(here, w[8:])]
        elif w.startswith("-I"):
            keep.append("-I" + os.path.join(here, w[2:]))
        elif w.startswith(("-D", "-std=")):
            keep.append(w)
    keep += ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety", source]
    name = os.path.relpath(source, folder).replace("/", "_")
    with open(os.path.join(out, name + ".rsp"), "w") as f:
        f.write("\n".join(shlex.quote(a) for a in keep) + "\n")
PY

ls "$out"/*.rsp >/dev/null
# xargs ends with a non-zero status when any clang did.
printf '%s\0' "$out"/*.rsp | xargs -0 -I{} -P "$jobs" "${CLANGXX:-clang++}" @{} \
  || { echo "the lock rules do not hold (clang -Wthread-safety above)" >&2; exit 1; }
