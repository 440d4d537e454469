#!/usr/bin/env bash
# Runs every fuzzer of the build folder $1 (executables named fuzz-*) for $2 seconds each, starting
# from its seeds (fuzz/*/seeds/NAME/), in a scratch corpus so the seeds stay as they are. Any
# crash, leak, failed check or input slower than FUZZ_TIMEOUT seconds fails the run. The random
# seed is fixed (FUZZ_SEED, 1) so that a run in `make test` explores the same way each time and a
# red run can be repeated; FUZZ_SEED=0 lets libFuzzer pick a new one, for longer runs by hand.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build folder}" && pwd)
seconds=${2:-20}
timeout=${FUZZ_TIMEOUT:-10}
seed=${FUZZ_SEED:-1}
artifacts="$build/artifacts"
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

shopt -s nullglob
status=0
for fuzzer in "$build"/fuzz-*; do
  [[ -x "$fuzzer" && -f "$fuzzer" ]] || continue
  name=$(basename "$fuzzer")
  corpus="$scratch/$name"
  mkdir -p "$corpus"
  for seeds in "$here"/*/seeds/"$name"; do
    cp -r "$seeds"/. "$corpus"/
  done
  log="$scratch/$name.log"
  if "$fuzzer" "$corpus" -max_total_time="$seconds" -timeout="$timeout" -seed="$seed" -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/$name-" -print_final_stats=1 >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz: $name: ${runs:-?} inputs in ${seconds}s, no failure"
  else
    echo "fuzz: $name FAILED (input kept in $artifacts/):" >&2
    tail -n 60 "$log" >&2
    status=1
  fi
done
exit $status
