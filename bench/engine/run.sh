#!/usr/bin/env bash
# The engine's dictation latency against a bare whisper.cpp call, idle CPU and memory.
set -euo pipefail
"$1/quibbet-bench-engine" "${BENCH_RUNS:-5}"
