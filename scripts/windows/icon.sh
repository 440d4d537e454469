#!/usr/bin/env bash
# The program's icon for Windows, drawn from the SVG at the sizes Windows shows it (the notification
# area and small shortcuts at 16 and 24, lists at 32 and 48, large tiles at 256) into one .ico: the
# icon of quibbet.exe and quibbet-engine.exe, of their shortcut and uninstall entry, and of the installer.
#   icon.sh SVG OUT.ico
# The same SVG gives the same bytes (rsvg-convert and icotool write no times or paths), so the
# programs and the installer stay reproducible. The 256-pixel picture is kept as PNG, as Windows
# takes it at that size, the others as bitmaps, which every version of Windows reads.
set -euo pipefail
svg=${1:?usage: icon.sh SVG OUT.ico}
out=${2:?usage: icon.sh SVG OUT.ico}
for tool in rsvg-convert icotool; do
  command -v "$tool" >/dev/null ||
    { echo "icon.sh: $tool is missing (Debian packages librsvg2-bin, icoutils; make setup installs them)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bitmaps=()
for size in 16 24 32 48 256; do
  rsvg-convert --width "$size" --height "$size" --format png --output "$work/$size.png" "$svg"
  [[ $size == 256 ]] || bitmaps+=("$work/$size.png")
done
icotool --create --output "$work/icon.ico" "${bitmaps[@]}" --raw "$work/256.png"
mv -f "$work/icon.ico" "$out"
