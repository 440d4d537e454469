#!/usr/bin/env bash
# The shell's paste (from the `text` event to the text in a GTK window) against a bare
# XSetSelectionOwner + XTest Ctrl+V of the same text, in the same run.
set -euo pipefail
if [[ ! -x "$1/bench_shell" ]]; then
  echo "bench_shell not built (it needs the test helpers: QUIBBET_TESTS=ON)"
  exit 0
fi
"$1/bench_shell"
