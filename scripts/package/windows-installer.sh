#!/usr/bin/env bash
# The Windows installer: the folder that `make windows` fills, as an NSIS installer for the current user
# (windows-installer.nsi says what it installs and how it is told to start at login).
#   windows-installer.sh WIN_BUILD OUTDIR  ->  OUTDIR/quibbet-VERSION-windows-x86_64-setup.exe (its path printed)
# Reproducible as the zip is: the installer records each file's time, which is SOURCE_DATE_EPOCH (the
# last commit's unless set); the files go in by name order, from a list written here rather than from
# a directory listing; the folder they are staged in (a temporary one) leaves no trace in the output.
set -euo pipefail
folder=$(realpath -- "${1:?usage: windows-installer.sh WIN_BUILD OUTDIR}")
outdir=${2:?usage: windows-installer.sh WIN_BUILD OUTDIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
export LC_ALL=C.UTF-8 TZ=UTC
version=$(head -n1 "$root/VERSION")
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct) ||
    { echo "windows-installer: no git history here to date the installer: set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
[[ -f $folder/quibbet-engine.exe ]] || { echo "windows-installer: $folder holds no quibbet-engine.exe (make windows first)" >&2; exit 1; }
command -v makensis >/dev/null || { echo "windows-installer: makensis is missing (Debian package nsis; make setup installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r -- "$folder" "$work/files"
find "$work/files" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# NSIS takes a leading slash for an option, so every path it reads is relative to the work folder
# (makensis runs there with -NOCD), written with backslashes.
winpath() { local p=${1#./}; printf '%s' "${p//\//\\}"; }
cd "$work"
# The names become NSIS script text: only plain ones are taken (the folder holds no others).
if odd=$(cd files && find . -mindepth 1 | grep -v '^\./[A-Za-z0-9._/-]*$'); then
  echo "windows-installer: names NSIS would read as more than a name: $odd" >&2
  exit 1
fi
{
  while IFS= read -r dir; do
    echo "SetOutPath \"\$INSTDIR$( [[ $dir == . ]] || printf '\\%s' "$(winpath "$dir")")\""
    while IFS= read -r file; do
      echo "File \"files\\$(winpath "$file")\""
    done < <(cd files && find "$dir" -mindepth 1 -maxdepth 1 -type f | sort)
  done < <(cd files && find . -type d | sort)
  echo 'SetOutPath "$INSTDIR"'
} > files.nsh
{
  (cd files && find . -mindepth 1 -type f | sort) | while IFS= read -r file; do
    echo "Delete \"\$INSTDIR\\$(winpath "$file")\""
  done
  (cd files && find . -mindepth 1 -type d | sort -r) | while IFS= read -r dir; do
    echo "RMDir \"\$INSTDIR\\$(winpath "$dir")\""
  done
} > unfiles.nsh
# The list the installation leaves beside the uninstaller: every file, then every folder (a trailing
# backslash) deepest first, so that one pass over it removes them. A later installation removes what
# this list names and it no longer ships; the uninstaller removes all it names.
{
  (cd files && find . -mindepth 1 -type f | sort) | while IFS= read -r file; do
    printf '%s\r\n' "$(winpath "$file")"
  done
  (cd files && find . -mindepth 1 -type d | sort -r) | while IFS= read -r dir; do
    printf '%s\\\r\n' "$(winpath "$dir")"
  done
} > files.lst
touch -d "@$SOURCE_DATE_EPOCH" files.lst
# Whether a name of such a list ($R0) is one this installer ships: $R1 is 1 if so, else 0 (NSIS
# compares without regard to case, as Windows names are).
{
  echo 'Function shipped'
  echo '  StrCpy $R1 1'
  while IFS= read -r entry; do
    echo "  StrCmp \$R0 \"${entry%$'\r'}\" done"
  done < files.lst
  echo '  StrCpy $R1 0'
  echo '  done:'
  echo 'FunctionEnd'
} > shipped.nsh
bash "$root/scripts/windows/icon.sh" "$root/data/quibbet.svg" quibbet.ico
name=quibbet-$version-windows-x86_64-setup.exe
makensis -NOCD -V2 -WX -INPUTCHARSET UTF8 -DVERSION="$version" -DOUTFILE="$name" -DFILES=files.nsh \
  -DUNFILES=unfiles.nsh -DLIST=files.lst -DSHIPPED=shipped.nsh -DICON=quibbet.ico \
  "$root/scripts/package/windows-installer.nsi" >&2
cd - >/dev/null
mkdir -p "$outdir"
out="$(realpath -- "$outdir")/$name"
mv -f "$work/$name" "$out.tmp"
mv -f "$out.tmp" "$out"
echo "$out"
