#!/usr/bin/env bash
# finish_text on short, long and Chinese transcripts, with and without a word list.
set -euo pipefail
"${1:?build folder}/bench-text" --benchmark_min_time=0.5
