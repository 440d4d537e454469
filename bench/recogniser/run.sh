#!/usr/bin/env bash
# Transcription through our recogniser against a bare whisper_full call with the same parameters, on
# 5 s and 20 s of espeak-ng speech, with synthetic tiny and base models made for this run
# (QUIBBET_BENCH_SIZES=tiny,base,small for other sizes).
set -euo pipefail
build=$1
if [[ ! -x "$build/bench_recogniser" ]]; then
  echo "bench_recogniser not built (it needs the test helpers: QUIBBET_TESTS=ON)"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
speak() {  # seconds, text: speech padded or cut to exactly that length, 16 kHz mono 32-bit float
  espeak-ng -v en -s 150 -w "$work/speech.wav" "$2" 2>/dev/null
  sox "$work/speech.wav" -r 16000 -c 1 -e floating-point -b 32 -t raw "$work/$1s.f32" pad 0 "$1" trim 0 "$1" 2>/dev/null
}
speak 5 "Please send the quarterly report to the whole team before Friday."
speak 20 "Please send the quarterly report to the whole team before Friday. Then book a meeting room \
for Monday morning, and ask everyone to bring their notes about the new project, the budget and the \
timeline, so that we can decide on the next steps together."
"$build/bench_recogniser" "$work" "$work/5s.f32" "$work/20s.f32"
