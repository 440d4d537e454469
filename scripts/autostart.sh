#!/usr/bin/env bash
# Writes the XDG autostart entry that starts the shell PROGRAM at every login, and the hidden entry
# that grants the engine beside it what KDE's Wayland session asks of a program that sends keys:
#   autostart.sh PROGRAM [ENTRY [GRANT]]   (ENTRY: $XDG_CONFIG_HOME/autostart/quibbet.desktop,
#                                           GRANT: $XDG_DATA_HOME/applications/quibbet-engine.desktop)
# The program's path goes into Exec= quoted as the Desktop Entry rules ask, so a folder name with
# spaces, quotes, "$" or backslashes starts the same program and never anything else. A "%" is refused:
# the rules write it "%%", but GLib looks for the program before it expands "%%", so GNOME would
# skip such an entry.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath -- "${1:?usage: autostart.sh PROGRAM [ENTRY]}")
entry=${2:-${XDG_CONFIG_HOME:-$HOME/.config}/autostart/quibbet.desktop}
case $program in
  *[[:cntrl:]%]*) echo "autostart: the program's path holds a control character or \"%\"; move the build elsewhere" >&2; exit 1 ;;
esac
[[ -x $program ]] || { echo "autostart: $program is not a program (build it first)" >&2; exit 1; }

# exec_value PATH: PATH as an Exec= value. One quoted argument: inside double quotes, " ` $ and \
# take a backslash; the key's value is then a string, whose own escape for a backslash is a doubled
# backslash.
exec_value() {
  local arg=$1
  arg=${arg//\\/\\\\}
  arg=${arg//\"/\\\"}
  arg=${arg//\`/\\\`}
  arg=${arg//\$/\\\$}
  arg="\"$arg\""
  printf '%s' "${arg//\\/\\\\}"
}

# write_entry TEMPLATE PATH ENTRY: the desktop entry TEMPLATE with Exec= starting PATH, as ENTRY.
write_entry() {
  local template=$1 value entry=$3 tmp
  value=$(exec_value "$2")
  mkdir -p -- "$(dirname -- "$entry")"
  tmp=$(mktemp "$entry.XXXXXX")
  while IFS= read -r line || [[ -n $line ]]; do
    [[ $line == Exec=* ]] && line="Exec=$value"
    printf '%s\n' "$line"
  done <"$template" >"$tmp"
  mv -f -- "$tmp" "$entry"
}

write_entry "$here/../src/shell/quibbet.desktop.in" "$program" "$entry"
echo "Quibbet starts at your next login: $entry"

# KDE's KWin gives fake input and the window list only to a program that a desktop entry among the
# applications names by absolute path: the engine beside the shell, which sends the keys.
engine=$(dirname -- "$program")/quibbet-engine
if [[ -x $engine ]]; then
  grant=${3:-${XDG_DATA_HOME:-$HOME/.local/share}/applications/quibbet-engine.desktop}
  write_entry "$here/../data/quibbet-engine.desktop" "$engine" "$grant"
  echo "KDE lets this build's engine send keys and see the window in front: $grant"
fi
