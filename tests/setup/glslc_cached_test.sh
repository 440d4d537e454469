#!/usr/bin/env bash
# glslc-cached gives what glslc gives: the same bytes whether it compiles or copies, and a new
# compilation whenever something that decides the result changes (a definition, a file the shader
# includes, the shader itself), also when two trees share one cache.
set -euo pipefail
root=${1:?usage: glslc_cached_test.sh SOURCE_ROOT}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
QUIBBET_CACHE=$work/cache
source "$root/scripts/lib/glslc.sh"
fail=0

tree() {  # NAME: a whisper.cpp tree with one shader that includes a file
  local dir="$work/$1/ggml/src/ggml-vulkan/vulkan-shaders"
  mkdir -p "$dir"
  cat >"$dir/fill.comp" <<'GLSL'
#version 450
#include "value.glsl"
layout(local_size_x = 1) in;
layout(binding = 0) buffer Out { float data[]; };
void main() { data[0] = VALUE * SCALE; }
GLSL
  echo '#define VALUE 1.0' >"$dir/value.glsl"
  echo "$dir"
}
# Compiles through glslc-cached with the key of tree DIR; prints the output file.
compile() {  # DIR SCALE OUT
  (glslc_cached "${1%/ggml/src/ggml-vulkan/vulkan-shaders}"
   "${glslc_flag#-DVulkan_GLSLC_EXECUTABLE=}" -fshader-stage=compute --target-env=vulkan1.2 "$1/fill.comp" \
     -o "$3" -O "-DSCALE=$2")
}
plain() {  # DIR SCALE OUT
  glslc -fshader-stage=compute --target-env=vulkan1.2 "$1/fill.comp" -o "$3" -O "-DSCALE=$2"
}
kept() { find "$QUIBBET_CACHE/glslc" -name '*.spv' | wc -l; }
check() {  # WHAT EXPECTED-FILE GOT-FILE
  cmp -s "$2" "$3" || { echo "FAIL: $1: not what glslc gives"; fail=1; }
}

a=$(tree a)
plain "$a" 2.0 "$work/want"
compile "$a" 2.0 "$work/first"
check "compiled" "$work/want" "$work/first"
[[ $(kept) == 1 ]] || { echo "FAIL: the result was not kept"; fail=1; }
compile "$a" 2.0 "$work/second"
check "copied" "$work/want" "$work/second"
[[ $(kept) == 1 ]] || { echo "FAIL: the same call compiled again"; fail=1; }

# Another tree with the same files, somewhere else: the same result, from the cache.
b=$(tree b)
compile "$b" 2.0 "$work/other-tree"
check "another folder" "$work/want" "$work/other-tree"
[[ $(kept) == 1 ]] || { echo "FAIL: the same shader in another folder compiled again"; fail=1; }

# What decides the result: each change compiles anew and gives glslc's own answer.
plain "$a" 3.0 "$work/want"
compile "$a" 3.0 "$work/got"
check "another definition" "$work/want" "$work/got"
echo '#define VALUE 5.0' >"$a/value.glsl"
plain "$a" 2.0 "$work/want"
compile "$a" 2.0 "$work/got"
check "an included file changed" "$work/want" "$work/got"
sed -i 's/VALUE \* SCALE/VALUE + SCALE/' "$a/fill.comp"
plain "$a" 2.0 "$work/want"
compile "$a" 2.0 "$work/got"
check "the shader changed" "$work/want" "$work/got"
[[ $(kept) == 4 ]] || { echo "FAIL: $(kept) results kept, 4 expected"; fail=1; }

# A failing compilation fails, and leaves nothing behind.
echo 'broken' >>"$a/fill.comp"
if compile "$a" 2.0 "$work/broken" 2>/dev/null; then echo "FAIL: a broken shader compiled"; fail=1; fi
[[ $(kept) == 4 ]] || { echo "FAIL: a failed compilation was kept"; fail=1; }
[[ $fail == 0 ]] && echo "glslc-cached: same bytes as glslc, compiled again on every change"
exit $fail
