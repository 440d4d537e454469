#!/usr/bin/env bash
# Where scripts/setup.d/30-wayland-protocols.sh put the wlroots protocol XML files.
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/wayland-protocols.env" || exit 1
echo "-DQUIBBET_WAYLAND_PROTOCOLS=$WAYLAND_PROTOCOLS_DIR"
