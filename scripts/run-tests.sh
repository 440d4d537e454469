#!/usr/bin/env bash
# What `make test` runs once the build and the checks are done (BUILD JOBS; MAKE names make):
#  1. the Linux tests (ctest without the "windows" label). They spend most of their time waiting
#     (speech played in real time, compositors starting, wine), so meanwhile the lock rules are
#     checked and the Windows folder and then the sanitizer and fuzzer builds are made beside them,
#     at the lowest priority, so that the tests keep the processors whenever they want them;
#  2. the Windows tests (wine), once the Windows folder is made;
#  3. the sanitizer tests and the fuzzers, once their builds are done.
# The builds' output goes to BUILD/test-logs/; a build that fails is shown there and stops the run.
set -euo pipefail
build=$1 jobs=$2
make=("${MAKE:-make}" --no-print-directory)
logs=$build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)

# The builds, one after the other, in a process group of their own so that a failure can stop them.
set -m
(
  for target in check-locks windows build-asan build-tsan build-fuzz; do
    start=$SECONDS
    # The lock check reads the build the tests run from: the script itself, as make's target would
    # first configure that build again.
    step=("${make[@]}" "$target")
    [[ $target == check-locks ]] && step=(bash scripts/check-thread-safety.sh "$build" "$jobs")
    if ! nice -n 19 ionice -c 2 -n 7 "${step[@]}" > "$logs/$target.log" 2>&1 < /dev/null; then
      echo "$target" > "$logs/failed"
      exit 1
    fi
    echo "$((SECONDS - start))" > "$logs/$target.done"
  done
) &
builds=$!
set +m
trap 'kill -- -"$builds" 2>/dev/null || true' EXIT

# Waits for the build of TARGET; a failed build is shown and ends the run.
wait_for() {
  local waited=$SECONDS
  while [[ ! -e "$logs/$1.done" ]]; do
    if [[ -e "$logs/failed" ]] || ! kill -0 "$builds" 2>/dev/null; then
      local failed
      failed=$(cat "$logs/failed" 2>/dev/null || echo "$1")
      echo "make $failed failed (whole output: $logs/$failed.log); its end:" >&2
      tail -n 200 "$logs/$failed.log" >&2 || true
      exit 1
    fi
    sleep 1
  done
  echo "test: make $1 took $(cat "$logs/$1.done") s beside the tests; waited $((SECONDS - waited)) s for it"
}

(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 -LE windows)
wait_for check-locks
wait_for windows
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 -L windows)
wait_for build-asan
(cd "$build-asan" && ctest --output-on-failure -j "$jobs" -L sanitize --timeout 600)
wait_for build-tsan
(cd "$build-tsan" && ctest --output-on-failure -j "$jobs" -L threads --timeout 600)
wait_for build-fuzz
"${make[@]}" fuzz
