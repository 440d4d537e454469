#!/usr/bin/env bash
# The Windows installer under wine, as a user runs it: silently into a fresh wine prefix, asked to start
# Quibbet at login; the installed engine dictates one phrase (the wine suite's dictation case, run
# against the installed program in this prefix); installed again over it while the installed shell
# runs (the installer stops it in order), keeping and then dropping the login start; the silent
# uninstall, again while the shell runs, then a restart (Windows deletes then what the uninstaller
# could not delete while it ran); and after that nothing of it is left in the prefix, in files or in
# the registry, but the speech models and the settings a user had.
#   windows_installer_test.sh INSTALLER WIN_BUILD VERSION WINE_TESTS FAKE_MODEL   (skipped before `make windows`)
set -uo pipefail
usage="usage: windows_installer_test.sh INSTALLER WIN_BUILD VERSION WINE_TESTS FAKE_MODEL"
installer=${1:?$usage}
folder=${2:?$usage}
version=${3:?$usage}
tests=${4:?$usage}
fake_model=${5:?$usage}
[[ -f $folder/quibbet-engine.exe ]] || { echo "SKIP: no Windows build in $folder (make windows)"; exit 77; }
[[ -f $installer ]] || { echo "FAIL: no installer at $installer"; exit 1; }

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
# No Mono or Gecko installation prompts, and no menu entries made for the Linux desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY  # the installer and uninstaller run silently; the dictation brings its own X display
xvfb_pid=""
trap 'wineserver -k 2>/dev/null; [[ -z $xvfb_pid ]] || kill "$xvfb_pid"; rm -rf "$work"' EXIT
fail=0
# Runs a Windows program and waits until every process of the prefix has ended (the uninstaller goes
# on in a copy of itself after the program started here has returned); a shell left running would
# keep the prefix busy, so the wait has a deadline.
wine_wait() {
  wine "$@" </dev/null >"$work/wine.out" 2>&1
  local status=$?
  timeout 300 wineserver -w || { echo "FAIL: wine $1 left programs running in the prefix"; fail=1; }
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
# Models downloaded earlier, where the engine keeps them by default: synthetic ones, which the
# installed shell loads, and one more.
models=$profile/.cache/huggingface/hub
"$fake_model" --cache "$models" --as tiny "$work/tiny.bin" >/dev/null &&
  "$fake_model" --vad silence --cache "$models" --as vad "$work/vad.bin" >/dev/null ||
  { echo "FAIL: cannot write the synthetic models"; exit 1; }
mkdir -p "$models/models--ggerganov--whisper.cpp/blobs"
head -c 4096 /dev/urandom > "$models/models--ggerganov--whisper.cpp/blobs/model"
cp -r "$models" "$work/models-before"
# And the settings a person has (the shell writes them on its first start otherwise); they stay too.
mkdir -p "$profile/AppData/Roaming/Quibbet"
printf '{"model": "tiny", "hotkey": "right ctrl"}\n' > "$profile/AppData/Roaming/Quibbet/settings.json"
snapshot > "$work/before"

dir=$profile/AppData/Local/Programs/Quibbet
windir="C:\\users\\$user\\AppData\\Local\\Programs\\Quibbet"

# An earlier version, with files this one no longer ships (a file in a folder that stays, a folder
# with a file) and stand-ins for the rest: the real installation over it removes those and no more.
# Not removed: what a person put in the folder, and what the earlier list names outside of it (a list
# that another program changed).
older=$work/older-files
mkdir -p "$older/opencc" "$older/retired"
for file in quibbet.exe quibbet-engine.exe opencc/s2t.json opencc/retired.json retired/old.txt retired.dll; do
  echo "older $file" > "$older/$file"
done
older_installer=$(SOURCE_DATE_EPOCH=1 bash "$(dirname "$0")/../../scripts/package/windows-installer.sh" "$older" \
                    "$work/older") || { echo "FAIL: cannot build the earlier version's installer"; exit 1; }
wine_wait "$older_installer" /S || { echo "FAIL: installing the earlier version: $(cat "$work/wine.out")"; exit 1; }
echo "mine" > "$dir/notes.txt"
echo "mine" > "$dir/../outside.txt"
printf '..\\outside.txt\r\nC:\\users\\%s\\AppData\\Local\\Programs\\outside.txt\r\n*.txt\r\n' "$user" >> "$dir/uninstall.lst"

# The installed shell needs a display for its windows (the installer does not): a private Xvfb.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 800x600x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 200); do
  [[ -s $work/display ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "FAIL: Xvfb: $(cat "$work/xvfb.log")"; exit 1; }
  sleep 0.1
done
[[ -s $work/display ]] || { echo "FAIL: Xvfb gave no display"; exit 1; }
shell_display=:$(head -n1 "$work/display")

# The installed shell, started as the login start or the Start menu starts it, with a log outside the
# prefix; returns once its engine is ready (a running engine holds its program and libraries open).
start_shell() {
  shell_log=$work/shell-$1.log
  DISPLAY=$shell_display wine "$dir/quibbet.exe" --log "Z:${shell_log//\//\\}" </dev/null >"$work/shell.out" 2>&1 &
  shell_pid=$!
  local deadline=$((SECONDS + 300))
  until grep -q '^status: Ready' "$shell_log" 2>/dev/null; do
    if ((SECONDS > deadline)) || ! kill -0 "$shell_pid" 2>/dev/null; then
      echo "FAIL: the installed shell did not get ready ($1): $(cat "$shell_log" 2>/dev/null) $(grep -v ALSA "$work/shell.out")"
      return 1
    fi
    sleep 0.2
  done
}
# After an installation or uninstallation over it: the shell ended in order (its engine stopped, its
# last words "Stopped.", exit status 0). One that still runs fails this and is made to stop.
shell_stopped() {
  local deadline=$((SECONDS + 30))
  while kill -0 "$shell_pid" 2>/dev/null && ((SECONDS <= deadline)); do sleep 0.2; done
  if kill -0 "$shell_pid" 2>/dev/null; then
    echo "FAIL: the shell still runs after $1"
    wine taskkill /f /im quibbet.exe >/dev/null 2>&1
    wait "$shell_pid"
    timeout 60 wineserver -w
    fail=1
    return
  fi
  wait "$shell_pid"
  local status=$?
  [[ $status == 0 && $(tail -n1 "$shell_log") == Stopped. ]] ||
    { echo "FAIL: the shell did not stop in order for $1 (status $status): $(tail -n3 "$shell_log")"; fail=1; }
}

if ! wine_wait "$installer" /S /LOGIN=yes; then
  echo "FAIL: the silent installation failed: $(cat "$work/wine.out")"
  exit 1
fi
# The folder holds exactly the program's folder, the uninstaller, its list of the folder's files and
# folders, and the person's file; of the earlier version nothing else.
if ! diff -r -x uninstall.exe -x uninstall.lst -x notes.txt "$folder" "$dir"; then
  echo "FAIL: the installed folder $dir differs from $folder"
  fail=1
fi
[[ -f $dir/uninstall.exe ]] || { echo "FAIL: no uninstall.exe in $dir"; fail=1; }
listed=$( (cd "$folder" && find . -mindepth 1 -type f | sort && find . -mindepth 1 -type d | sort -r -u | sed 's|$|/|') |
          sed 's|^\./||; s|/|\\|g; s|$|\r|')
[[ $(cat "$dir/uninstall.lst") == "$listed" ]] ||
  { echo "FAIL: the list in the folder is not the folder's files and folders:"; cat -A "$dir/uninstall.lst"; fail=1; }
for mine in "$dir/notes.txt" "$dir/../outside.txt"; do
  [[ $(cat "$mine" 2>/dev/null) == mine ]] || { echo "FAIL: the installation over the earlier one took $mine"; fail=1; }
done
rm -f "$dir/notes.txt" "$dir/../outside.txt"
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
# The first time the shell runs: the installer stops it, and then replaces its files.
for again in "keep|" "drop|/LOGIN=no"; do
  switch=${again#*|}
  [[ ${again%%|*} == keep ]] && { start_shell install || fail=1; }
  wine_wait "$installer" /S $switch || { echo "FAIL: installing again (${switch:-no /LOGIN}) failed"; fail=1; }
  [[ ${again%%|*} == keep ]] && shell_stopped "installing again"
  run=$(reg_value 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' Quibbet)
  want=$([[ ${again%%|*} == keep ]] && echo "$expected_run")
  [[ $run == "$want" ]] || { echo "FAIL: installed again (${switch:-no /LOGIN}), the Run value is '$run', not '$want'"; fail=1; }
done

start_shell uninstall || fail=1
if ! wine_wait "$dir/uninstall.exe" /S; then
  echo "FAIL: the silent uninstallation failed: $(cat "$work/wine.out")"
  fail=1
fi
shell_stopped "the uninstallation"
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
