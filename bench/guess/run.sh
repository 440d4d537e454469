#!/usr/bin/env bash
# Dictations tapped 0.1 s and 1.5 s after the speech ends, speech that resumes after a pause, the CPU
# the guesses cost over a sentence and a minute of dictation, and language "auto" against "en".
set -euo pipefail
"$1/quibbet-bench-guess" "${BENCH_RUNS:-3}"
