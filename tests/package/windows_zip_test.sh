#!/usr/bin/env bash
# The Windows zip holds exactly the folder `make windows` fills, byte for byte, under quibbet-VERSION\,
# and building it twice (another temporary folder, another umask, another moment) gives the same bytes.
#   windows_zip_test.sh WIN_BUILD VERSION   (skipped before `make windows`)
set -uo pipefail
folder=${1:?usage: windows_zip_test.sh WIN_BUILD VERSION}
version=${2:?usage: windows_zip_test.sh WIN_BUILD VERSION}
here=$(cd "$(dirname "$0")" && pwd)
[[ -f $folder/quibbet-engine.exe ]] || { echo "SKIP: no Windows build in $folder (make windows)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
first=$(bash "$here/../../scripts/package/windows-zip.sh" "$folder" "$work/one") || exit 1
mkdir "$work/tmp"
second=$( (umask 077; TMPDIR=$work/tmp bash "$here/../../scripts/package/windows-zip.sh" "$folder" "$work/two") ) || exit 1
[[ $(basename "$first") == "quibbet-$version-windows-x86_64.zip" ]] || { echo "FAIL: named $(basename "$first")"; fail=1; }
cmp "$first" "$second" || { echo "FAIL: the zip differs between two builds"; fail=1; }
unzip -q "$first" -d "$work/out"
if [[ $(ls "$work/out") != "quibbet-$version" ]]; then
  echo "FAIL: the zip's top level is '$(ls "$work/out")'"
  fail=1
elif ! diff -r "$folder" "$work/out/quibbet-$version"; then
  echo "FAIL: the zip's folder differs from $folder"
  fail=1
fi
exit $fail
