#!/usr/bin/env bash
# The autostart entry starts exactly the program it names, through GLib's own desktop-entry launcher,
# for folder names that a careless Exec= line would split or hand to a shell; so does the entry that
# grants KDE's interfaces to the engine beside it (written only where there is one).
set -euo pipefail
script=${1:?path of scripts/autostart.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
names=('plain' 'two words' 'quote"d' "single'quote" 'dollar $HOME' 'back`tick`' 'back\slash' 'semi;colon & amp' '(paren) <x> *?#~|')
for name in "${names[@]}"; do
  dir="$work/$name"
  mkdir -p "$dir"
  printf '#!/bin/sh\nprintf "%%s" "$0" > "%s/ran"\n' "$work" >"$dir/quibbet"
  chmod +x "$dir/quibbet"
  rm -f "$work/ran" "$work/grant.desktop"
  bash "$script" "$dir/quibbet" "$work/autostart/quibbet.desktop" "$work/grant.desktop" >/dev/null
  [[ -e $work/grant.desktop ]] && { echo "FAIL: folder '$name': a grant entry without an engine"; fail=1; }
  gio launch "$work/autostart/quibbet.desktop" 2>"$work/err" || true
  for _ in $(seq 50); do [[ -s $work/ran ]] && break; sleep 0.1; done
  if [[ "$(cat "$work/ran" 2>/dev/null)" != "$dir/quibbet" ]]; then
    echo "FAIL: folder '$name': started '$(cat "$work/ran" 2>/dev/null)'; $(cat "$work/err")"
    grep '^Exec=' "$work/autostart/quibbet.desktop"
    fail=1
  fi
done
# With the engine beside the shell, the grant entry names the engine and holds KDE's grant line.
for name in "${names[@]}"; do
  dir="$work/$name"
  cp "$dir/quibbet" "$dir/quibbet-engine"
  rm -f "$work/ran"
  bash "$script" "$dir/quibbet" "$work/autostart/quibbet.desktop" "$work/grant.desktop" >/dev/null
  grep -qx 'X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management' "$work/grant.desktop" ||
    { echo "FAIL: folder '$name': the grant entry lacks the grant line"; fail=1; }
  gio launch "$work/grant.desktop" 2>"$work/err" || true
  for _ in $(seq 50); do [[ -s $work/ran ]] && break; sleep 0.1; done
  if [[ "$(cat "$work/ran" 2>/dev/null)" != "$dir/quibbet-engine" ]]; then
    echo "FAIL: folder '$name': the grant entry started '$(cat "$work/ran" 2>/dev/null)'; $(cat "$work/err")"
    grep '^Exec=' "$work/grant.desktop"
    fail=1
  fi
done
# A path that an entry cannot carry safely is refused, and no entry is written.
for name in 'per%cent' $'new\nline'; do
  mkdir -p "$work/$name"; cp "$work/plain/quibbet" "$work/$name/"
  if bash "$script" "$work/$name/quibbet" "$work/refused.desktop" 2>/dev/null || [[ -e $work/refused.desktop ]]; then
    echo "FAIL: folder '$name' was accepted"; fail=1
  fi
done
exit $fail
