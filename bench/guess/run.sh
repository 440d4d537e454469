#!/usr/bin/env bash
# Dictations tapped 0.1 s and 1.5 s after the speech ends, and speech that resumes after a pause.
set -euo pipefail
"$1/quibbet-bench-guess" "${BENCH_RUNS:-5}"
