#!/usr/bin/env bash
# The Windows download: the folder that `make windows` fills, as one zip.
#   windows-zip.sh WIN_BUILD OUTDIR  ->  OUTDIR/quibbet-VERSION-windows-x86_64.zip (its path printed)
# Inside, everything lies in one folder quibbet-VERSION\. Reproducible as the Debian package is: time
# stamps are SOURCE_DATE_EPOCH (the last commit's unless set) in UTC, modes are fixed, entries are in
# name order and carry no owner or extra time fields.
set -euo pipefail
folder=$(realpath -- "${1:?usage: windows-zip.sh WIN_BUILD OUTDIR}")
outdir=${2:?usage: windows-zip.sh WIN_BUILD OUTDIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
export LC_ALL=C.UTF-8 TZ=UTC
version=$(head -n1 "$root/VERSION")
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct) ||
    { echo "windows-zip: no git history here to date the zip: set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
[[ -f $folder/quibbet-engine.exe ]] || { echo "windows-zip: $folder holds no quibbet-engine.exe (make windows first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=quibbet-$version
cp -r -- "$folder" "$work/$name"
find "$work/$name" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
find "$work/$name" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$outdir"
zip="$(realpath -- "$outdir")/$name-windows-x86_64.zip"
rm -f "$zip.tmp"
(cd "$work" && find "$name" | sort | zip -q -X -9 -@ "$zip.tmp")
mv -f "$zip.tmp" "$zip"
echo "$zip"
