#!/usr/bin/env bash
# Prints the CMake arguments that the set-up steps publish, one per line. Each step that builds
# something outside the clone writes its arguments to scripts/setup-env.d/NAME.sh as a function of
# nothing but the machine's cache folder.
here=$(cd "$(dirname "$0")" && pwd)
for f in "$here"/setup-env.d/*.sh; do
  [[ -e "$f" ]] && bash "$f"
done
exit 0
