#!/usr/bin/env bash
# The program's icon where Windows looks for it: the icon resource of quibbet.exe and quibbet-engine.exe
# (what Explorer, the Start-menu shortcut and the list of installed programs show) and of the
# installer holds the pictures of data/quibbet.svg, at every size of the icon made from it.
#   windows_icon_test.sh WIN_BUILD INSTALLER SVG   (skipped before `make windows`)
set -uo pipefail
usage="usage: windows_icon_test.sh WIN_BUILD INSTALLER SVG"
folder=${1:?$usage}
installer=${2:?$usage}
svg=${3:?$usage}
[[ -f $folder/quibbet-engine.exe ]] || { echo "SKIP: no Windows build in $folder (make windows)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# pictures ICO DIR: each picture of the icon file as DIR/WIDTHxHEIGHTxDEPTH.png (an .exe's icon
# resources may come in another order and with other padding than the .ico they were made from).
pictures() {
  mkdir -p "$2" "$work/raw"
  icotool --extract --output "$work/raw" "$1" || return 1
  for png in "$work"/raw/*.png; do
    mv "$png" "$2/${png##*_}"
  done
  rmdir "$work/raw"
}

fail=0
bash "$(dirname "$0")/../../scripts/windows/icon.sh" "$svg" "$work/expected.ico" &&
  pictures "$work/expected.ico" "$work/expected" || { echo "FAIL: cannot make the icon from $svg"; exit 1; }
for exe in "$folder/quibbet.exe" "$folder/quibbet-engine.exe" "$installer"; do
  name=$(basename "$exe")
  # Each program has one icon (a group of pictures): the one Windows shows for it.
  if ! wrestool --extract --type=group_icon "$exe" > "$work/$name.ico" 2>"$work/err" || [[ ! -s $work/$name.ico ]]; then
    echo "FAIL: $name has no icon resource $(cat "$work/err")"
    fail=1
  elif ! pictures "$work/$name.ico" "$work/$name" || ! diff -r "$work/expected" "$work/$name"; then
    echo "FAIL: the icon of $name is not the one drawn from $svg"
    fail=1
  fi
done
exit $fail
