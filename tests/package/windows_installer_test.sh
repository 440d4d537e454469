#!/usr/bin/env bash
# The Windows installer under wine, as a user runs it: silently into a fresh wine prefix, asked to start
# Quibbet at login; the installed engine dictates one phrase (the wine suite's dictation case, run
# against the installed program in this prefix); installed again over it, keeping and then dropping
# the login start; the silent uninstall, then a restart (Windows deletes
# then what the uninstaller could not delete while it ran); and after that nothing of it is left in the
# prefix, in files or in the registry, but the speech models a user had downloaded.
#   windows_installer_test.sh INSTALLER WIN_BUILD VERSION WINE_TESTS   (skipped before `make windows`)
set -uo pipefail
installer=${1:?usage: windows_installer_test.sh INSTALLER WIN_BUILD VERSION WINE_TESTS}
folder=${2:?usage: windows_installer_test.sh INSTALLER WIN_BUILD VERSION WINE_TESTS}
version=${3:?usage: windows_installer_test.sh INSTALLER WIN_BUILD VERSION WINE_TESTS}
tests=${4:?usage: windows_installer_test.sh INSTALLER WIN_BUILD VERSION WINE_TESTS}
[[ -f $folder/quibbet-engine.exe ]] || { echo "SKIP: no Windows build in $folder (make windows)"; exit 77; }
[[ -f $installer ]] || { echo "FAIL: no installer at $installer"; exit 1; }

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
# No Mono or Gecko installation prompts, and no menu entries made for the Linux desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY  # the installer and uninstaller run silently; the dictation brings its own X display
trap 'wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
fail=0
# Runs a Windows program and waits until every process of the prefix has ended (the uninstaller goes
# on in a copy of itself after the program started here has returned).
wine_wait() {
  wine "$@" </dev/null >"$work/wine.out" 2>&1
  local status=$?
  wineserver -w
  return $status
}
reg_value() {  # reg_value KEY NAME -> the value's data, empty when there is none
  wine reg query "$1" /v "$2" 2>/dev/null </dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
  wineserver -w
}
# Everything of the prefix a program can leave: the files and folders of drive C:, and the keys and
# value names of the user's registry (HKCU, where a per-user installation writes), without wine's own
# configuration under Software\Wine (device lists that change as programs run).
snapshot() {
  (cd "$WINEPREFIX" && find drive_c -printf '%y %p\n' | sort)
  awk '/^\[/ { key = $0; sub(/\] [0-9]+$/, "]", key); print key; next }
       /^("|@)/ { name = $0; sub(/"?=.*/, "", name); print key " " name }' "$WINEPREFIX/user.reg" |
    grep -v '^\[Software\\\\Wine[]\\]' | sort
}

mkdir -p "$WINEPREFIX"
wine_wait wineboot -i || { echo "FAIL: wineboot -i: $(cat "$work/wine.out")"; exit 1; }
user=$(id -un)  # wine names the Windows user after the Linux one
profile=$WINEPREFIX/drive_c/users/$user
[[ -n $user && -d $profile ]] || { echo "FAIL: no user profile in the prefix ('$user')"; exit 1; }
# A model downloaded earlier, where the engine keeps them by default.
models=$profile/.cache/huggingface/hub
mkdir -p "$models/models--ggerganov--whisper.cpp/blobs"
head -c 4096 /dev/urandom > "$models/models--ggerganov--whisper.cpp/blobs/model"
cp -r "$models" "$work/models-before"
snapshot > "$work/before"

if ! wine_wait "$installer" /S /LOGIN=yes; then
  echo "FAIL: the silent installation failed: $(cat "$work/wine.out")"
  exit 1
fi
dir=$profile/AppData/Local/Programs/Quibbet
windir="C:\\users\\$user\\AppData\\Local\\Programs\\Quibbet"
# The folder holds exactly the program's folder and the uninstaller.
if ! diff -r -x uninstall.exe "$folder" "$dir"; then
  echo "FAIL: the installed folder $dir differs from $folder"
  fail=1
fi
[[ -f $dir/uninstall.exe ]] || { echo "FAIL: no uninstall.exe in $dir"; fail=1; }
lnk="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quibbet.lnk"
[[ -f $lnk ]] || { echo "FAIL: no Start-menu entry ($lnk)"; fail=1; }
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quibbet'
run=$(reg_value 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' Quibbet)
expected_run="\"$windir\\quibbet.exe\""
[[ $run == "$expected_run" ]] || { echo "FAIL: the Run value is '$run', not '$expected_run'"; fail=1; }
for check in "DisplayName=Quibbet" "DisplayVersion=$version" "UninstallString=\"$windir\\uninstall.exe\"" \
             "QuietUninstallString=\"$windir\\uninstall.exe\" /S"; do
  got=$(reg_value "$uninstall_key" "${check%%=*}")
  [[ $got == "${check#*=}" ]] || { echo "FAIL: ${check%%=*} in the Uninstall entry is '$got', not '${check#*=}'"; fail=1; }
done

# One dictation with the installed engine (its own X display and PulseAudio, the synthetic model).
if ! QUIBBET_WINE_PREFIX=$WINEPREFIX QUIBBET_WINE_ENGINE=$dir/quibbet-engine.exe \
     "$tests" --gtest_filter=WineEngine.DictatesFromTheTalkKeyIntoAWindowsWindow > "$work/dictation" 2>&1 ||
   ! grep -q '^\[       OK \] WineEngine.DictatesFromTheTalkKeyIntoAWindowsWindow' "$work/dictation"; then
  echo "FAIL: the dictation with the installed engine:"
  cat "$work/dictation"
  fail=1
fi
wineserver -w

# Installed again over it: without /LOGIN the earlier choice stays, /LOGIN=no takes the Run value away.
for again in "keep|" "drop|/LOGIN=no"; do
  switch=${again#*|}
  wine_wait "$installer" /S $switch || { echo "FAIL: installing again (${switch:-no /LOGIN}) failed"; fail=1; }
  run=$(reg_value 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' Quibbet)
  want=$([[ ${again%%|*} == keep ]] && echo "$expected_run")
  [[ $run == "$want" ]] || { echo "FAIL: installed again (${switch:-no /LOGIN}), the Run value is '$run', not '$want'"; fail=1; }
done

if ! wine_wait "$dir/uninstall.exe" /S; then
  echo "FAIL: the silent uninstallation failed: $(cat "$work/wine.out")"
  fail=1
fi
wine_wait wineboot -r || { echo "FAIL: wineboot -r: $(cat "$work/wine.out")"; fail=1; }
snapshot > "$work/after"
if ! diff "$work/before" "$work/after"; then
  echo "FAIL: the prefix after the uninstallation is not what it was before the installation (< before, > after)"
  fail=1
fi
# Nor does any key or value of the machine's registry name it (wine's own device list aside: it
# names the test's PulseAudio sink).
if awk 'FNR == 1 { wine = 0 } /^\[/ { wine = index($0, "[Software\\\\Wine\\\\") == 1 }
        !wine && tolower($0) ~ /quibbet/ { print FILENAME ": " $0; found = 1 } END { exit !found }' "$WINEPREFIX"/*.reg; then
  echo "FAIL: the registry still names Quibbet"
  fail=1
fi
diff -r "$work/models-before" "$models" || { echo "FAIL: the downloaded models did not stay as they were"; fail=1; }
exit $fail
