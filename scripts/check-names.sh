#!/usr/bin/env bash
# One style for names private to a module: an unnamed namespace or a private member, no leading
# underscore (private fields end in one instead). The runtime libraries' own names (_exit, _setmode,
# ...) are called, not declared, and _swap_size keeps the name the self-correction rules give it.
# Prints every other identifier that starts with an underscore and fails when there is one.
# Usage: scripts/check-names.sh
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z 'src/*' 'tests/*' 'bench/*' 'fuzz/*' | grep -zE '\.(c|cc|cpp|h|mm)$' | xargs -0 perl -ne '
  BEGIN { %known = map { $_ => 1 } qw(_exit _fileno _get_osfhandle _open_osfhandle _setmode _wfopen _wgetenv
                                      _wputenv_s _wtoi _swap_size); }
  s{//.*}{}; s{"(?:[^"\\]|\\.)*"}{""}g;
  while (/(?<![A-Za-z0-9_])(?<![^A-Za-z0-9_]::)(_[a-z][A-Za-z0-9_]*)/g) {
    next if $known{$1};
    print "$ARGV:$.: $1\n"; $bad = 1;
  }
  close ARGV if eof;
  END { exit($bad ? 1 : 0) }' || {
  echo "check-names: module-private names take no leading underscore (see scripts/check-names.sh)" >&2
  exit 1
}
