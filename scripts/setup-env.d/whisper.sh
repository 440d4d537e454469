#!/usr/bin/env bash
# Where scripts/setup.d/20-whisper.sh put whisper.cpp (libraries, ggml back-end modules, headers).
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/whisper-build.env" || exit 1
echo "-DQUIBBET_WHISPER_DIR=$WHISPER_DIR"
