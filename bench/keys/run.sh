#!/usr/bin/env bash
# Key latencies of the X11 backend on a private Xvfb, against an X round trip in the same run.
set -euo pipefail
"$1/keys_bench"
