#!/usr/bin/env bash
# Puts the Debian 12 package of a finished build together:
#   deb.sh BUILD OUTDIR   ->  OUTDIR/quibbet_VERSION_amd64.deb (its path printed on standard output)
#
# Layout: every program and library in the private folder /usr/lib/quibbet (never the system's library
# path, so no other program's ggml is shadowed), where the engine looks for ggml's back-end modules and
# quibbet-vulkan-probe (beside itself) and the shell for the engine (beside itself); /usr/bin/quibbet is
# a link to the shell there. Each ELF file gets RUNPATH $ORIGIN instead of the build's RPATH into the
# machine's cache. Depends come from dpkg-shlibdeps over what the files link, plus libcurl4 and libssl3
# (libcrypto), which the engine opens only when it first makes an HTTP request or checks a download
# (src/net/curl_library_x11.cpp, src/audio/digests_x11.cpp) and so does not link; ggml's Vulkan module
# only adds a Recommends, since the engine runs without the Vulkan loader.
#
# Reproducible: every time stamp is SOURCE_DATE_EPOCH (the last commit's time unless set), owners are
# root, and nothing of the machine or the moment (umask, temporary paths, thread count) reaches the file.
set -euo pipefail
build=$(realpath -- "${1:?usage: deb.sh BUILD OUTDIR}")
outdir=${2:?usage: deb.sh BUILD OUTDIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
umask 022
export LC_ALL=C.UTF-8 TZ=UTC

version=$(head -n1 "$root/VERSION")
[[ $version =~ ^[0-9][0-9A-Za-z.+~]*$ ]] || { echo "deb: VERSION holds no Debian version: '$version'" >&2; exit 1; }
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct) ||
    { echo "deb: no git history here to date the package: set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH

whisper=$(sed -n 's/^QUIBBET_WHISPER_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
for f in quibbet quibbet-engine quibbet-vulkan-probe; do
  [[ -x $build/$f ]] || { echo "deb: $build/$f is missing (make build first)" >&2; exit 1; }
done
[[ -d $whisper/lib ]] || { echo "deb: the build names no whisper.cpp folder ('$whisper')" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pkg=$work/debian/quibbet
lib=$pkg/usr/lib/quibbet
install -d "$lib" "$pkg/usr/bin" "$pkg/DEBIAN" "$pkg/usr/share/applications" "$pkg/usr/share/metainfo" \
  "$pkg/usr/share/icons/hicolor/scalable/apps" "$pkg/usr/share/doc/quibbet" "$pkg/usr/share/man/man1"

# Programs and ggml's back-end modules (as the build placed them beside the programs).
for f in quibbet quibbet-engine quibbet-vulkan-probe; do
  install -m 0755 "$build/$f" "$lib/$f"
done
for f in "$whisper"/bin/libggml-*.so; do
  install -m 0644 "$f" "$lib/$(basename "$f")"
done
# The shared libraries of whisper.cpp's folder that the programs and modules need, found through
# their NEEDED entries (libraries needing others of the folder included), each under its soname.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
queue=("$lib"/*)
while ((${#queue[@]})); do
  f=${queue[0]}
  queue=("${queue[@]:1}")
  while read -r soname; do
    if [[ -e $whisper/lib/$soname && ! -e $lib/$soname ]]; then
      install -m 0644 "$(realpath "$whisper/lib/$soname")" "$lib/$soname"
      queue+=("$lib/$soname")
    fi
  done < <(needed "$f")
done

# Stripped as Debian's own packages are (the debugging data stays with the build), with the private
# folder as RUNPATH.
for f in "$lib"/*; do
  if [[ $f == *.so* ]]; then
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$f"
  else
    strip --remove-section=.comment --remove-section=.note "$f"
  fi
  patchelf --set-rpath '$ORIGIN' "$f"
done
ln -s ../lib/quibbet/quibbet "$pkg/usr/bin/quibbet"

install -m 0644 "$root/data/quibbet.desktop" "$pkg/usr/share/applications/quibbet.desktop"
# KWin grants fake input and the window list to the program a desktop entry names by absolute path:
# the engine, which sends the keys and asks for the window in front. Hidden from menus.
install -m 0644 "$root/data/quibbet-engine.desktop" "$pkg/usr/share/applications/quibbet-engine.desktop"
install -m 0644 "$root/data/org.quibbet.Quibbet.metainfo.xml" "$pkg/usr/share/metainfo/org.quibbet.Quibbet.metainfo.xml"
install -m 0644 "$root/data/quibbet.svg" "$pkg/usr/share/icons/hicolor/scalable/apps/quibbet.svg"
install -m 0644 "$root/data/copyright" "$pkg/usr/share/doc/quibbet/copyright"
gzip -9n <"$root/data/quibbet.1" >"$pkg/usr/share/man/man1/quibbet.1.gz"
{
  printf 'quibbet (%s) unstable; urgency=medium\n\n' "$version"
  printf '  * Built from the Quibbet tree at version %s.\n\n' "$version"
  printf ' -- %s  %s\n' "$(sed -n 's/^Maintainer: //p' "$root/scripts/package/control.in")" \
    "$(date -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$pkg/usr/share/doc/quibbet/changelog.gz"
chmod 0644 "$pkg/usr/share/man/man1/quibbet.1.gz" "$pkg/usr/share/doc/quibbet/changelog.gz"

# Depends from what the binaries link. dpkg-shlibdeps reads the source package's name from
# debian/control and skips the libraries inside debian/quibbet (this package's own).
printf 'Source: quibbet\n\nPackage: quibbet\nArchitecture: amd64\n' >"$work/debian/control"
programs=()
for f in "$lib"/*; do
  [[ $f == */libggml-vulkan.so ]] || programs+=("$f")
done
shlibs=$(cd "$work" && dpkg-shlibdeps -O -l"$lib" "${programs[@]}" -dRecommends "$lib/libggml-vulkan.so" \
  2> >(grep -v 'binaries to analyze should already be installed' >&2))
depends=$(sed -n 's/^shlibs:Depends=//p' <<<"$shlibs")
recommends=$(sed -n 's/^shlibs:Recommends=//p' <<<"$shlibs")
[[ -n $depends ]] || { echo "deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(du -sk --apparent-size --exclude=DEBIAN "$pkg" | cut -f1)
(cd "$pkg" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
sed -e "s|@VERSION@|$version|" -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" -e "s|@RECOMMENDS@|$recommends|" \
  "$root/scripts/package/control.in" >"$pkg/DEBIAN/control"
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"

find "$pkg" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$outdir"
deb="$outdir/quibbet_${version}_amd64.deb"
# One compressor thread: xz writes a different (equally valid) stream when it works with several.
dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$pkg" "$deb.tmp" >/dev/null
mv -f "$deb.tmp" "$deb"
realpath "$deb"
