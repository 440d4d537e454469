#!/usr/bin/env bash
# A minute of Parakeet dictation cut at every pause against cut after ten seconds of speech. The model
# file (about 1.2 GB, random weights of the real shape) is made once into $QUIBBET_BENCH_MODELS_DIR
# (default: BUILD/bench-models, shared with bench/parakeet) and reused.
set -euo pipefail
build=$1
if [[ ! -x "$build/quibbet-bench-pauses" ]]; then
  echo "quibbet-bench-pauses not built (it needs the test helpers: QUIBBET_TESTS=ON)"
  exit 0
fi
"$build/quibbet-bench-pauses" "${QUIBBET_BENCH_MODELS_DIR:-$build/bench-models}" "${BENCH_RUNS:-2}"
