#!/usr/bin/env bash
# Both programs print the tree's one version (the file VERSION), and only for `--version` alone: an
# argument that merely contains it is still a settings argument (refused, as any non-object is).
set -uo pipefail
root=${1:?source tree}
build=${2:?build folder}
version=$(head -n1 "$root/VERSION")
fail=0
check() {  # expected-status expected-output program args...
  local want_status=$1 want_out=$2
  shift 2
  local out status
  out=$(timeout 20 "$@" 2>/dev/null </dev/null)
  status=$?
  if [[ $status != "$want_status" || $out != "$want_out" ]]; then
    echo "FAIL: $* -> status $status, output '$out' (expected $want_status, '$want_out')"
    fail=1
  fi
}
[[ -n $version ]] || { echo "FAIL: VERSION is empty"; exit 1; }
check 0 "quibbet $version" "$build/quibbet" --version
check 0 "quibbet-engine $version" "$build/quibbet-engine" --version
# Not a settings object, with or without the flag's spelling inside: the usage, status 2, no output.
check 2 "" "$build/quibbet-engine" '"--version"'
check 2 "" "$build/quibbet-engine" --version --version
check 2 "" "$build/quibbet" --version --trace
exit $fail
