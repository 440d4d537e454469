#!/usr/bin/env bash
# Writes the XDG autostart entry that starts the shell PROGRAM at every login:
#   autostart.sh PROGRAM [ENTRY]   (ENTRY: $XDG_CONFIG_HOME/autostart/quibbet.desktop by default)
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

# One quoted argument: inside double quotes, " ` $ and \ take a backslash.
arg=${program//\\/\\\\}
arg=${arg//\"/\\\"}
arg=${arg//\`/\\\`}
arg=${arg//\$/\\\$}
arg="\"$arg\""
# The key's value is then a string, whose own escape for a backslash is a doubled backslash.
value=${arg//\\/\\\\}

mkdir -p -- "$(dirname -- "$entry")"
tmp=$(mktemp "$entry.XXXXXX")
while IFS= read -r line || [[ -n $line ]]; do
  [[ $line == Exec=* ]] && line="Exec=$value"
  printf '%s\n' "$line"
done <"$here/../src/shell/quibbet.desktop.in" >"$tmp"
mv -f -- "$tmp" "$entry"
echo "Quibbet starts at your next login: $entry"
