#!/usr/bin/env bash
# Builds the Windows installer for the tests that use it, as `make windows-package` builds it; an
# installer of an earlier run goes first, so that those tests skip with this one.
#   windows_installer_build.sh WIN_BUILD OUTDIR   (skipped before `make windows`)
set -euo pipefail
folder=${1:?usage: windows_installer_build.sh WIN_BUILD OUTDIR}
outdir=${2:?usage: windows_installer_build.sh WIN_BUILD OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
rm -f "$outdir"/quibbet-*-windows-x86_64-setup.exe
[[ -f $folder/quibbet-engine.exe ]] || { echo "SKIP: no Windows build in $folder (make windows)"; exit 77; }
exec bash "$here/../../scripts/package/windows-installer.sh" "$folder" "$outdir"
