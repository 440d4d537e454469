#!/usr/bin/env bash
# Building the package of the same build twice gives the same bytes, even from another temporary
# folder, with another umask, at another moment and with other compressor threads available.
#   reproducible_test.sh DEB BUILD   (DEB: the package built once already from BUILD)
set -uo pipefail
deb=${1:?usage: reproducible_test.sh DEB BUILD}
build=${2:?usage: reproducible_test.sh DEB BUILD}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp"
again=$( (umask 077; TMPDIR=$work/tmp bash "$here/../../scripts/package/deb.sh" "$build" "$work/out") ) || exit 1
if ! cmp "$deb" "$again"; then
  echo "FAIL: the package differs between two builds"
  command -v diffoscope >/dev/null && diffoscope "$deb" "$again" | head -50
  exit 1
fi
