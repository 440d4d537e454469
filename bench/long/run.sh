#!/usr/bin/env bash
# A minute of dictation against a bare whisper.cpp call and against a short dictation.
set -euo pipefail
"$1/quibbet-bench-long" "${BENCH_RUNS:-3}"
