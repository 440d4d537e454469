#!/usr/bin/env bash
# What the package holds: lintian finds no error; everything lies in the package's own places (the
# private library folder, never the system's library path); each program and library finds every
# library it needs, those of whisper.cpp and ggml in the private folder through RUNPATH and nothing in
# the build or the machine's build cache; the desktop entry is valid and carries the KDE grants.
#   contents_test.sh DEB VERSION
set -uo pipefail
deb=${1:?usage: contents_test.sh DEB VERSION}
version=${2:?usage: contents_test.sh DEB VERSION}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

[[ $(basename "$deb") == "quibbet_${version}_amd64.deb" ]] || bad "package file named $(basename "$deb")"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || bad "Version: $(dpkg-deb -f "$deb" Version)"

if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1; then
  bad "lintian reports errors:"
  cat "$work/lintian"
fi

dpkg-deb -x "$deb" "$work/root"
while read -r path; do
  case $path in
    ./usr/bin/quibbet | ./usr/lib/quibbet/* | ./usr/share/applications/quibbet.desktop | \
      ./usr/share/applications/quibbet-engine.desktop | \
      ./usr/share/metainfo/org.quibbet.Quibbet.metainfo.xml | ./usr/share/icons/hicolor/scalable/apps/quibbet.svg | \
      ./usr/share/doc/quibbet/* | ./usr/share/man/man1/quibbet.1.gz) ;;
    *) bad "unexpected file $path" ;;
  esac
done < <(cd "$work/root" && find . ! -type d | sort)
[[ $(readlink "$work/root/usr/bin/quibbet") == ../lib/quibbet/quibbet ]] || bad "/usr/bin/quibbet is no link to the shell"
for f in quibbet quibbet-engine quibbet-vulkan-probe libggml-cpu.so libggml-vulkan.so; do
  [[ -e $work/root/usr/lib/quibbet/$f ]] || bad "/usr/lib/quibbet/$f is missing"
done

lib=$work/root/usr/lib/quibbet
for f in "$lib"/*; do
  name=${f#"$work/root"}
  dyn=$(readelf -d "$f")
  grep -q '(RPATH)' <<<"$dyn" && bad "$name has an RPATH"
  grep -q '(RUNPATH).*\[\$ORIGIN\]' <<<"$dyn" || bad "$name lacks RUNPATH \$ORIGIN"
  # What the loader finds for it (modules too: ggml's CPU module needs ggml's base library).
  deps=$(ldd "$f" 2>&1)
  grep -q 'not found' <<<"$deps" && bad "$name: $(grep 'not found' <<<"$deps" | tr -s ' \t' ' ')"
  while read -r from; do
    [[ $from == "$lib"/* || ($from =~ ^/(usr/)?lib/ && $from != /usr/lib/quibbet/*) ]] ||
      bad "$name loads $from, from neither the package nor the system"
  done < <(sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p' <<<"$deps")
  while read -r soname; do
    [[ -e $lib/$soname ]] || continue
    grep -q "$soname => $lib/$soname" <<<"$deps" || bad "$name: $soname not from the private folder"
  done < <(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done

desktop=$work/root/usr/share/applications/quibbet.desktop
desktop-file-validate "$desktop" || bad "the desktop entry is not valid"
grep -qx 'X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management' "$desktop" ||
  bad "the desktop entry lacks the KDE Wayland grants"
grep -qx 'Exec=quibbet' "$desktop" || bad "the desktop entry does not start quibbet"
[[ -e $work/root/usr/share/icons/hicolor/scalable/apps/$(sed -n 's/^Icon=//p' "$desktop").svg ]] ||
  bad "the desktop entry's icon is not in the package"
# KWin grants the interfaces to the program an entry names by absolute path: the engine sends the keys.
engine_entry=$work/root/usr/share/applications/quibbet-engine.desktop
desktop-file-validate "$engine_entry" || bad "the engine's desktop entry is not valid"
grep -qx 'X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management' "$engine_entry" ||
  bad "the engine's desktop entry lacks the KDE Wayland grants"
grep -qx 'Exec=/usr/lib/quibbet/quibbet-engine' "$engine_entry" && [[ -x $work/root/usr/lib/quibbet/quibbet-engine ]] ||
  bad "the engine's desktop entry does not name the packaged engine by its absolute path"
grep -qx 'NoDisplay=true' "$engine_entry" || bad "the engine's desktop entry shows in menus"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$work/root/usr/share/metainfo/org.quibbet.Quibbet.metainfo.xml" >"$work/as" 2>&1 ||
    { bad "the metainfo file is not valid:"; cat "$work/as"; }
fi
exit $fail
