#!/usr/bin/env bash
# The Windows download folder (what `make windows` leaves in build-windows/) holds what a user runs and
# nothing else: the shell and the engine, the DLLs they import or load, and OpenCC's data. Anything of
# the build (CMake's cache, ninja files, objects, compile_commands.json with this machine's paths) is a
# fault.
# Exit 77 (skipped) when the folder has not been made.
set -euo pipefail
folder=${1:?usage: windows_folder.sh FOLDER}
[[ -f "$folder/quibbet-engine.exe" ]] || { echo "no $folder/quibbet-engine.exe: \`make windows\` makes it"; exit 77; }
cd "$folder"

status=0
while IFS= read -r -d '' entry; do
  entry=${entry#./}
  case "$entry" in
    quibbet.exe | quibbet-engine.exe | libwhisper.dll | libparakeet.dll | ggml.dll | ggml-base.dll | ggml-cpu.dll | ggml-vulkan.dll) ;;
    opencc | opencc/*.json | opencc/*.ocd2) ;;
    *) echo "does not belong in the folder: $entry"; status=1 ;;
  esac
done < <(find . -mindepth 1 -print0)

for needed in quibbet.exe quibbet-engine.exe libwhisper.dll libparakeet.dll ggml.dll ggml-base.dll ggml-cpu.dll opencc/s2t.json; do
  [[ -f "$needed" ]] || { echo "missing: $needed"; status=1; }
done
exit $status
