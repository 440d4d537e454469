#!/usr/bin/env bash
# Recorder start and stop delays on a private PulseAudio server (ALSA's device probing goes to stderr).
set -euo pipefail
build=$1
if [[ -x "$build/bench_recorder" ]]; then
  "$build/bench_recorder" 10 2>/dev/null
else
  echo "bench_recorder not built (it needs the test helpers: QUIBBET_TESTS=ON)"
fi
