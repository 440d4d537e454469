#!/usr/bin/env bash
# Brings a Debian 12 machine up to what the build and the tests need. Idempotent and quick when
# everything is already there: it only asks apt when a listed package is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

mapfile -t wanted < <(cat "$here"/packages/*.txt | sed 's/#.*//' | awk 'NF {print $1}' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: these packages are missing and only root can install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Without a sync after every file: on a fresh machine this installs some 850 packages, and dpkg's
  # syncs were a sixth of the time (16m22s against 13m32s into a minimal Debian 12, same load).
  apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-unsafe-io "${missing[@]}" >&2
fi

# Further steps (the recogniser's sources and build, ...), each idempotent, in name order.
for step in "$here"/setup.d/*.sh; do
  [[ -e "$step" ]] || continue
  bash "$step"
done
