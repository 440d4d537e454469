#!/usr/bin/env bash
# Parakeet TDT 0.6B (f16 as published, and q8_0) against Whisper tiny, base and small through our
# recogniser, on 5 s and 60 s of espeak-ng speech, models of the real shapes with random weights. The
# model files (about 2.7 GB) are made once into $QUIBBET_BENCH_MODELS_DIR (default: BUILD/bench-models)
# and reused.
# QUIBBET_BENCH_MODELS=parakeet,parakeet-q8_0,tiny,base,small,large-v3-turbo adds or drops models;
# QUIBBET_BENCH_AUDIO=5 measures the 5-s speech only; QUIBBET_BENCH_ROUNDS sets the counted rounds.
set -euo pipefail
build=$1
if [[ ! -x "$build/bench_parakeet" ]]; then
  echo "bench_parakeet not built (it needs the test helpers: QUIBBET_TESTS=ON)"
  exit 0
fi
models_dir=${QUIBBET_BENCH_MODELS_DIR:-$build/bench-models}
mkdir -p "$models_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
speak() {  # seconds, text: speech padded or cut to exactly that length, 16 kHz mono 32-bit float
  espeak-ng -v en -s 150 -w "$work/speech.wav" "$2" 2>/dev/null
  sox "$work/speech.wav" -r 16000 -c 1 -e floating-point -b 32 -t raw "$work/$1s.f32" pad 0 "$1" trim 0 "$1" 2>/dev/null
}
sentence="Please send the quarterly report to the whole team before Friday."
speak 5 "$sentence"
audio=("$work/5s.f32")
if [[ "${QUIBBET_BENCH_AUDIO:-5,60}" == *60* ]]; then
  long="$sentence Then book a meeting room for Monday morning, and ask everyone to bring their notes about the \
new project, the budget and the timeline, so that we can decide on the next steps together."
  speak 60 "$long $long $long $long"
  audio+=("$work/60s.f32")
fi
"$build/bench_parakeet" "$models_dir" "${audio[@]}"
