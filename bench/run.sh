#!/usr/bin/env bash
# Runs every benchmark script (bench/*/run.sh) against the build folder given as $1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
for script in "$here"/*/run.sh; do
  [[ -e "$script" ]] || continue
  echo "== $(basename "$(dirname "$script")")"
  bash "$script" "$build"
done
