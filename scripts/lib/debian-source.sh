# Sourced by set-up scripts, never run. Needs log() from the caller.

# debian_apt DEST ARGS...: apt-get ARGS with a private configuration under DEST/apt: deb-src entries
# for the same Debian archive that the machine's apt uses, lists and downloads of its own, so the
# machine's own apt state is left alone. The lists are fetched on first use.
debian_apt() {
  local dest=$1; shift
  local apt="$dest/apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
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
  apt-get "${opts[@]}" "$@"
}

# debian_source PKG SHA256 DEST: Debian's source package PKG (name=version) unpacked into DEST/src,
# its .dsc checked against SHA256 (dpkg-source then checks every tarball against the .dsc).
debian_source() {
  local pkg=$1 sha=$2 dest=$3
  mkdir -p "$dest/get"
  (cd "$dest/get" && debian_apt "$dest" source --download-only -qq "$pkg" >&2)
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

# debian_orig_source PKG SHA256 DEST: the upstream tarball of Debian's source package PKG (name=version)
# unpacked into DEST/src, for a package whose Debian packaging tarball the archive does not serve: the
# .dsc is checked against SHA256 and the tarball against the SHA-256 the .dsc gives it. Debian's
# packaging (build files, patches) is left out; the caller builds the sources its own way.
debian_orig_source() {
  local pkg=$1 sha=$2 dest=$3
  mkdir -p "$dest/get" "$dest/src"
  local uris
  uris=$(debian_apt "$dest" source --print-uris -qq "$pkg")
  local dsc_uri orig_uri
  dsc_uri=$(awk -F"'" '/\.dsc'"'"'/ {print $2}' <<<"$uris")
  orig_uri=$(awk -F"'" '/\.orig\.tar\./ {print $2}' <<<"$uris")
  [[ -n "$dsc_uri" && -n "$orig_uri" ]] || { log "no .dsc and upstream tarball for $pkg"; return 1; }
  local dsc="$dest/get/${dsc_uri##*/}" orig="$dest/get/${orig_uri##*/}"
  curl -fsSL -o "$dsc" "$dsc_uri"
  local got
  got=$(sha256sum "$dsc" | cut -d' ' -f1)
  if [[ "$got" != "$sha" ]]; then
    log "$(basename "$dsc") does not match its recorded hash (got $got)"
    return 1
  fi
  curl -fsSL -o "$orig" "$orig_uri"
  local want
  want=$(awk -v f="${orig##*/}" '/^Checksums-Sha256:/ {on=1; next} /^[^ ]/ {on=0} on && $3 == f {print $1}' "$dsc")
  got=$(sha256sum "$orig" | cut -d' ' -f1)
  if [[ -z "$want" || "$got" != "$want" ]]; then
    log "$(basename "$orig") does not match its .dsc (got $got)"
    return 1
  fi
  tar -xf "$orig" -C "$dest/src" --strip-components=1
}
