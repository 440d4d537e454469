# Sourced by the whisper.cpp builds, never run. glslc_cached SOURCE has ggml's Vulkan shaders of
# SOURCE (a whisper.cpp tree) compiled through glslc-cached (lib/glslc-cached.c, built here once per
# machine into the cache): it sets `glslc_flag` to the CMake argument that names it, and exports what
# it needs: the cache folder (shared by the Linux and the Windows builds) and the key of the shaders'
# folder with glslc's version.
glslc_cached() {
  local shaders="$1/ggml/src/ggml-vulkan/vulkan-shaders"
  local source program
  source="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/glslc-cached.c"
  program="$QUIBBET_CACHE/tools/glslc-cached-$( { cc --version; cat "$source"; } | sha256sum | cut -c1-12)"
  if [[ ! -x "$program" ]]; then
    mkdir -p "${program%/*}"
    cc -O2 -Wall -Wextra -Werror -o "$program.$$" "$source"
    mv -f "$program.$$" "$program"
  fi
  export QUIBBET_GLSLC_CACHE="$QUIBBET_CACHE/glslc"
  QUIBBET_GLSLC_TREE=$( { glslc --version; cd "$shaders" && find . -type f -print0 | sort -z |
                          xargs -0 sha256sum; } | sha256sum | cut -c1-64)
  export QUIBBET_GLSLC_TREE
  glslc_flag="-DVulkan_GLSLC_EXECUTABLE=$program"
}
