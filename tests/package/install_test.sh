#!/usr/bin/env bash
# Installs the package on this machine with dpkg, runs the installed shell through one dictation
# (installed_tests), purges the package and checks that nothing of it is left.
#   install_test.sh DEB INSTALLED_TESTS
# It changes the machine as root, so: one run at a time on the machine (a lock), never over a quibbet
# package or files that were there before (it stops without touching them), and the purge always runs
# once dpkg has been asked to install, whatever fails on the way. Exit 77 (skipped) without root.
set -uo pipefail
deb=$(realpath -- "${1:?usage: install_test.sh DEB INSTALLED_TESTS}")
tests=${2:?usage: install_test.sh DEB INSTALLED_TESTS}
[[ $(id -u) == 0 ]] || { echo "SKIP: installing a package needs root"; exit 77; }
[[ -f $deb ]] || { echo "FAIL: no package at $deb"; exit 1; }

exec 8>/run/lock/quibbet-package-install-test.lock
flock -w 1800 8 || { echo "FAIL: another run of this test holds the lock"; exit 1; }

status() { dpkg-query -W -f='${db:Status-Status}' quibbet 2>/dev/null; }
# A run that was killed outright (no chance to purge) leaves this mark beside its package: that
# package is this test's, and goes first.
mark=/run/lock/quibbet-package-install-test.installed
if [[ -e $mark && -n $(status) && $(status) != not-installed ]]; then
  echo "purging the package that a killed run of this test left"
  dpkg --purge quibbet || { echo "FAIL: could not purge what a killed run left"; exit 1; }
fi
rm -f "$mark"
if [[ -n $(status) && $(status) != not-installed ]]; then
  echo "FAIL: a quibbet package is on this machine already ($(status)); this test does not replace it"
  exit 1
fi
# What the package holds (files and links; the folders that are its own are checked below too).
mapfile -t paths < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$')
owned=(/usr/lib/quibbet /usr/share/doc/quibbet)
for p in "${paths[@]}" "${owned[@]}"; do
  [[ -d $p && ! -L $p && " ${owned[*]} " != *" $p "* ]] && continue  # shared folders such as /usr/bin
  if [[ -e $p || -L $p ]]; then
    echo "FAIL: $p exists before the installation; this test does not overwrite it"
    exit 1
  fi
done

fail=0
purge() {
  if dpkg_retry --purge quibbet; then
    rm -f "$mark"
  else
    echo "FAIL: dpkg --purge quibbet failed"
    fail=1
  fi
}
# dpkg stops at once when another dpkg or apt holds its lock: try again for a while.
dpkg_retry() {
  local out
  for _ in $(seq 120); do
    out=$(dpkg "$@" 2>&1) && return 0
    grep -q 'lock' <<<"$out" || { echo "$out"; return 1; }
    sleep 5
  done
  echo "$out"
  return 1
}
trap purge EXIT
trap 'exit 1' INT TERM HUP

touch "$mark"
if ! dpkg_retry --install "$deb"; then
  echo "FAIL: dpkg --install failed"
  exit 1
fi
[[ $(status) == installed ]] || { echo "FAIL: after dpkg --install the package is '$(status)'"; exit 1; }
QUIBBET_INSTALLED_SHELL=/usr/bin/quibbet "$tests" || fail=1
[[ $(/usr/bin/quibbet --version) == "quibbet $(dpkg-deb -f "$deb" Version)" ]] || {
  echo "FAIL: /usr/bin/quibbet --version says '$(/usr/bin/quibbet --version)'"
  fail=1
}

trap - EXIT
purge
s=$(status)
if [[ -n $s && $s != not-installed ]]; then
  echo "FAIL: after the purge dpkg still knows the package as '$s'"
  fail=1
fi
for p in "${paths[@]}" "${owned[@]}"; do
  [[ -d $p && ! -L $p && " ${owned[*]} " != *" $p "* ]] && continue
  if [[ -e $p || -L $p ]]; then
    echo "FAIL: $p is left after the purge"
    fail=1
  fi
done
exit $fail
