# Sourced by set-up scripts, never run. Needs log() from the caller.
#
# debian_source PKG SHA256 DEST: Debian's source package PKG (name=version) unpacked into DEST/src,
# its .dsc checked against SHA256 (dpkg-source then checks every tarball against the .dsc). apt runs
# with a private configuration under DEST (deb-src entries for the archive the machine's apt uses),
# so the machine's own apt state is left alone.
debian_source() {
  local pkg=$1 sha=$2 dest=$3
  local apt="$dest/apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$dest/get"
  # deb-src entries for the same Debian archive that the machine's apt uses.
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -e "$f" ]] && awk 'BEGIN{RS=""; ORS="\n\n"} /deb\.debian\.org|Types: deb\n/ && /debian/ {sub(/Types: deb($|\n)/, "Types: deb-src\n"); print}' "$f"
    done
  } > "$apt/debian.sources"
  grep -hE '^deb https?://[^ ]*debian' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' > "$apt/sources.list" || true
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  mkdir -p "$apt/parts" && cp "$apt/debian.sources" "$apt/parts/debian.sources"
  [[ -s "$apt/parts/debian.sources" ]] || rm -f "$apt/parts/debian.sources"
  [[ -d "$apt/lists/partial" && -n "$(ls "$apt/lists" | grep -v partial || true)" ]] ||
    apt-get "${opts[@]}" update -qq >&2
  (cd "$dest/get" && apt-get "${opts[@]}" source --download-only -qq "$pkg" >&2)
  local dsc
  dsc=$(ls "$dest/get"/*.dsc)
  local got
  got=$(sha256sum "$dsc" | cut -d' ' -f1)
  if [[ "$got" != "$sha" ]]; then
    log "$(basename "$dsc") does not match its recorded hash (got $got)"
    return 1
  fi
  # dpkg-source checks each tarball against the .dsc and applies Debian's patches.
  dpkg-source -x "$dsc" "$dest/src" >/dev/null
}
