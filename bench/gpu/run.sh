#!/usr/bin/env bash
# The engine built with ggml's back-ends as run-time modules against the static CPU-only build of
# the same sources (built here into BUILD-static, from the static whisper.cpp build that set-up makes
# on demand), and the encoder on the software Vulkan device against the CPU.
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
if [[ ! -x "$build/quibbet-bench-gpu" ]]; then
  echo "quibbet-bench-gpu not built (it needs the test helpers: QUIBBET_TESTS=ON)"
  exit 0
fi
QUIBBET_WHISPER_VARIANT=static bash "$root/scripts/setup.d/20-whisper.sh"
static_whisper=$(QUIBBET_WHISPER_VARIANT=static bash -c "source '$root/scripts/whisper-build.env' && echo \"\$WHISPER_DIR\"")
cmake -S "$root" -B "$build-static" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIBBET_WHISPER_DIR="$static_whisper" \
      -DQUIBBET_TESTS=OFF -DQUIBBET_BENCH=OFF >/dev/null
cmake --build "$build-static" -j "${JOBS:-2}" --target quibbet-engine >/dev/null
"$build/quibbet-bench-gpu" "$build-static/quibbet-engine" "${BENCH_RUNS:-5}"
