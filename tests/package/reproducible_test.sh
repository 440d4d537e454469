#!/usr/bin/env bash
# Building a package of the same build twice gives the same bytes, even from another temporary
# folder, with another umask, at another moment and with other compressor threads available.
#   reproducible_test.sh PACKAGE SCRIPT INPUT   (PACKAGE: built once already by `SCRIPT INPUT OUTDIR`,
#   as the Debian package by deb.sh from the build folder, the Windows installer by
#   windows-installer.sh from the Windows folder)
set -uo pipefail
package=${1:?usage: reproducible_test.sh PACKAGE SCRIPT INPUT}
script=${2:?usage: reproducible_test.sh PACKAGE SCRIPT INPUT}
input=${3:?usage: reproducible_test.sh PACKAGE SCRIPT INPUT}
# Its build ran first (a fixture): no package means that build was skipped.
[[ -f $package ]] || { echo "SKIP: no package at $package"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp"
again=$( (umask 077; TMPDIR=$work/tmp bash "$script" "$input" "$work/out") ) || exit 1
if ! cmp "$package" "$again"; then
  echo "FAIL: the package differs between two builds"
  command -v diffoscope >/dev/null && diffoscope "$package" "$again" | head -50
  exit 1
fi
