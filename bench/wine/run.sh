#!/usr/bin/env bash
# Tap to text: the Windows engine under wine against the Linux engine, in one run.
set -euo pipefail
if [[ -x "$1/quibbet-bench-wine" ]]; then
  "$1/quibbet-bench-wine" "${BENCH_RUNS:-5}"
else
  echo "quibbet-bench-wine not built (it needs the test helpers and mingw-w64)"
fi
