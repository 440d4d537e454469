# Sourced by set-up scripts, never run. What set-up keeps in $QUIBBET_CACHE (outside the clone) is
# made in a temporary folder there and renamed into place only when complete, so an interrupted run
# leaves nothing that looks finished; several clones on one machine may run set-up at once: one makes
# it, the others wait for it and then find it done.
#
#   cache_begin "$DIR" NAME      # ends the script at once when DIR is complete; else locks and sets $work
#   ...fetch into "$work"; cache_verify FILE HASH WHO; make the result in "$work/out"...
#   cache_finish "$work/out" "$DIR"

# cache_begin DIR NAME: exits the calling script (status 0) when DIR is complete. Otherwise takes the
# lock that every maker of NAME shares (held until the script ends), looks again once it has it, and
# sets `work` to a new temporary folder in the cache that is removed when the script exits.
cache_begin() {
  local dir=$1 name=$2
  [[ -f "$dir/.complete" ]] && exit 0
  mkdir -p "$QUIBBET_CACHE"
  exec 9>"$QUIBBET_CACHE/.$name.lock"
  flock 9
  [[ -f "$dir/.complete" ]] && exit 0
  work=$(mktemp -d "$QUIBBET_CACHE/.$name-build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# cache_verify FILE HASH WHO: exits the calling script (status 1, naming WHO and the hash found) unless
# FILE has HASH: an integrity string as npm records them ("sha512-" and base64) or a SHA-256 in hex.
cache_verify() {
  local file=$1 expected=$2 who=$3 got
  if [[ "$expected" == sha512-* ]]; then
    got="sha512-$(openssl dgst -sha512 -binary "$file" | base64 -w0)"
  else
    got=$(sha256sum "$file" | cut -d' ' -f1)
  fi
  if [[ "$got" != "$expected" ]]; then
    echo "$who: $(basename "$file") does not match its recorded hash (got $got)" >&2
    exit 1
  fi
}

# cache_finish MADE DIR: marks MADE complete and puts it in DIR's place.
cache_finish() {
  local made=$1 dir=$2
  touch "$made/.complete"
  rm -rf "$dir"
  mv "$made" "$dir"
}
