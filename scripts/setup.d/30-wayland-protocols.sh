#!/usr/bin/env bash
# Puts the wlroots protocol XML files into a cache folder outside the clone (see
# scripts/wayland-protocols.env); the build runs them through wayland-scanner. Quick when the folder
# exists. Filled in a temporary folder and renamed into place only when complete (scripts/lib/cache.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/wayland-protocols.env"
source "$here/lib/cache.sh"  # cache_begin, cache_verify, cache_finish

cache_begin "$WAYLAND_PROTOCOLS_DIR" wayland-protocols
chmod 755 "$work"
echo "wayland: fetching the wlroots protocol files ($WAYLAND_PROTOCOLS_DEB)" >&2
# apt's download runs as its own user, which must be able to write here.
chown _apt "$work" 2>/dev/null || true
(cd "$work" && apt-get download -qq "$WAYLAND_PROTOCOLS_DEB" >&2)
deb=$(ls "$work"/*.deb)
cache_verify "$deb" "$WAYLAND_PROTOCOLS_DEB_SHA256" wayland
dpkg-deb -x "$deb" "$work/unpacked"
mkdir "$work/out"
for f in "${WAYLAND_PROTOCOLS_FILES[@]}"; do
  cp "$work/unpacked/$WAYLAND_PROTOCOLS_FOLDER/$f" "$work/out/"
done
chmod 755 "$work/out"
cache_finish "$work/out" "$WAYLAND_PROTOCOLS_DIR"
