#!/usr/bin/env bash
# Resident memory of the engine after `ready` and after dictations, against a bare whisper.cpp process.
set -euo pipefail
"$1/quibbet-bench-memory" "${BENCH_RUNS:-3}" "${BENCH_DICTATIONS:-30}"
