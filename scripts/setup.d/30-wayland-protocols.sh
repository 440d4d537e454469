#!/usr/bin/env bash
# Puts the wlroots protocol XML files into a cache folder outside the clone (see
# scripts/wayland-protocols.env); the build runs them through wayland-scanner. Quick when the folder
# exists. Filled in a temporary folder and renamed into place only when complete.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/wayland-protocols.env"

[[ -f "$WAYLAND_PROTOCOLS_DIR/.complete" ]] && exit 0
mkdir -p "$QUIBBET_CACHE"
exec 9>"$QUIBBET_CACHE/.wayland-protocols.lock"
flock 9
[[ -f "$WAYLAND_PROTOCOLS_DIR/.complete" ]] && exit 0

work=$(mktemp -d "$QUIBBET_CACHE/.wayland-protocols.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
echo "wayland: fetching the wlroots protocol files ($WAYLAND_PROTOCOLS_DEB)" >&2
# apt's download runs as its own user, which must be able to write here.
chown _apt "$work" 2>/dev/null || true
(cd "$work" && apt-get download -qq "$WAYLAND_PROTOCOLS_DEB" >&2)
deb=$(ls "$work"/*.deb)
got=$(sha256sum "$deb" | cut -d' ' -f1)
if [[ "$got" != "$WAYLAND_PROTOCOLS_DEB_SHA256" ]]; then
  echo "wayland: $(basename "$deb") does not match its recorded hash (got $got)" >&2
  exit 1
fi
dpkg-deb -x "$deb" "$work/unpacked"
mkdir "$work/out"
for f in "${WAYLAND_PROTOCOLS_FILES[@]}"; do
  cp "$work/unpacked/$WAYLAND_PROTOCOLS_FOLDER/$f" "$work/out/"
done
touch "$work/out/.complete"
chmod 755 "$work/out"
mv "$work/out" "$WAYLAND_PROTOCOLS_DIR"
