#!/usr/bin/env bash
# Cross-compiles the engine's Windows sources with mingw-w64 and runs their tests under wine: a
# private wine prefix in the build folder, a private Xvfb display for the windows the tests make, one
# wine server kept for the whole run. Everything started here is stopped here, by its own handle.
#
# Usage: run.sh BUILD_FOLDER [TEST ARGUMENTS...]   (the Windows build goes to BUILD_FOLDER/windows)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "${1:?usage: run.sh BUILD_FOLDER [TEST ARGUMENTS...]}/windows" && cd "$1/windows" && pwd)
shift

find_tool() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
    if [[ -x "/usr/lib/wine/$name" ]]; then echo "/usr/lib/wine/$name"; return 0; fi
  done
  echo "run.sh: none of '$*' is installed (scripts/packages/windows.txt lists what set-up installs)" >&2
  return 1
}
find_tool x86_64-w64-mingw32-g++-posix >/dev/null
wine=$(find_tool wine64)
wineserver=$(find_tool wineserver wineserver64)
wineboot=$(find_tool wineboot)
xvfb=$(find_tool Xvfb)
setxkbmap=$(find_tool setxkbmap)

cmake -S "$src/tests/windows/project" -B "$out/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/build" -j 2

export WINEPREFIX="$out/prefix" WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers (no network here), no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

xvfb_pid=""
server_up=""
cleanup() {
  if [[ -n "$server_up" ]]; then "$wineserver" -k 2>/dev/null || true; fi
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the given descriptor.
rm -f "$out/display"
"$xvfb" -displayfd 3 -noreset -nolisten tcp -screen 0 1024x768x24 3>"$out/display" 2>"$out/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 200); do
  [[ -s "$out/display" ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$out/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[[ -s "$out/display" ]] || { echo "run.sh: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$out/display")"

# One persistent server for the boot and the run; stopped by cleanup.
mkdir -p "$WINEPREFIX"
"$wineserver" -p
server_up=1
if [[ ! -e "$out/prefix/.quibbet-ready" ]]; then
  timeout -k 10 300 "$wineboot" -i
  touch "$out/prefix/.quibbet-ready"
fi
# Wine takes its keyboard layout from the X server's. The tests of a layout without Latin letters
# run in a second pass, with the display switched to Russian before wine starts (-noreset above
# keeps the server from dropping the layout when its last client goes).
timeout -k 10 300 "$wine" "$out/build/QuibbetWinTests.exe" --gtest_color=no --gtest_filter='-*RussianLayout*' "$@"
"$setxkbmap" -display "$DISPLAY" ru
timeout -k 10 300 "$wine" "$out/build/QuibbetWinTests.exe" --gtest_color=no "$@" --gtest_filter='*RussianLayout*'
