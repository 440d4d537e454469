# The speech recogniser's dependencies: whisper.cpp, its libparakeet and ggml from the folder that
# scripts/setup.d/20-whisper.sh builds (its path comes from scripts/setup-env.d/whisper.sh) and
# OpenSSL's libcrypto for the model downloads' checksums (the downloads themselves go through net/;
# on Linux both are opened when first used).
#
# The usual build has whisper.cpp and ggml as shared libraries and ggml's back-ends as modules
# (bin/*ggml-<name>.so or .dll) that the recogniser loads at run time from the program's own folder:
# they are copied beside the programs here. A static build (the benchmarks' baseline) links them in.
set(QUIBBET_WHISPER_DIR "" CACHE PATH "whisper.cpp build with include/ and lib/ (made by scripts/setup.d/20-whisper.sh)")
if(NOT EXISTS "${QUIBBET_WHISPER_DIR}/include/whisper.h")
  message(FATAL_ERROR "whisper.cpp not found in '${QUIBBET_WHISPER_DIR}': run `make setup`, then configure "
                      "with the arguments that scripts/setup-env.sh prints (the Makefile does both)")
endif()

if(NOT TARGET quibbet_whisper AND WIN32)
  # Windows: whisper.cpp and ggml are DLLs, and ggml's back-ends are modules that it loads at run
  # time (ggml-cpu.dll always, ggml-cuda.dll or ggml-vulkan.dll where one was built), so the program
  # links no GPU library and starts on machines with and without one. The engine's target copies
  # every DLL of the folder beside the program.
  set(_wlib "${QUIBBET_WHISPER_DIR}/lib")
  add_library(quibbet_whisper INTERFACE)
  target_include_directories(quibbet_whisper SYSTEM INTERFACE "${QUIBBET_WHISPER_DIR}/include")
  target_link_libraries(quibbet_whisper INTERFACE
    "${_wlib}/libwhisper.dll.a" "${_wlib}/libparakeet.dll.a" "${_wlib}/libggml.dll.a" "${_wlib}/libggml-base.dll.a"
    Threads::Threads)
  file(GLOB _whisper_dlls "${QUIBBET_WHISPER_DIR}/bin/*.dll")
  set_property(GLOBAL APPEND PROPERTY QUIBBET_RUNTIME_FILES ${_whisper_dlls})
endif()

# The GPU back-end modules this build ships ("vulkan", ...), which the recogniser looks for beside the
# program: every module but ggml's base library and its CPU back-end(s).
file(GLOB _modules "${QUIBBET_WHISPER_DIR}/bin/*ggml-*${CMAKE_SHARED_MODULE_SUFFIX}")
set(QUIBBET_GGML_GPU_MODULES "")
foreach(f ${_modules})
  get_filename_component(_file "${f}" NAME)
  string(REGEX REPLACE "^(lib)?ggml-(.*)${CMAKE_SHARED_MODULE_SUFFIX}$" "\\2" _module "${_file}")
  if(NOT _module MATCHES "^(cpu|base)")
    list(APPEND QUIBBET_GGML_GPU_MODULES "${_module}")
  endif()
endforeach()
list(JOIN QUIBBET_GGML_GPU_MODULES "," QUIBBET_GGML_GPU_MODULES)

if(NOT TARGET quibbet_whisper)
  set(_wlib "${QUIBBET_WHISPER_DIR}/lib")
  add_library(quibbet_whisper INTERFACE)
  target_include_directories(quibbet_whisper SYSTEM INTERFACE "${QUIBBET_WHISPER_DIR}/include")
  if(_modules)
    foreach(f ${_modules})
      get_filename_component(_file "${f}" NAME)
      configure_file("${f}" "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${_file}" COPYONLY)
    endforeach()
    target_link_libraries(quibbet_whisper INTERFACE
      "${_wlib}/${CMAKE_SHARED_LIBRARY_PREFIX}whisper${CMAKE_SHARED_LIBRARY_SUFFIX}"
      "${_wlib}/${CMAKE_SHARED_LIBRARY_PREFIX}parakeet${CMAKE_SHARED_LIBRARY_SUFFIX}"
      "${_wlib}/${CMAKE_SHARED_LIBRARY_PREFIX}ggml${CMAKE_SHARED_LIBRARY_SUFFIX}"
      "${_wlib}/${CMAKE_SHARED_LIBRARY_PREFIX}ggml-base${CMAKE_SHARED_LIBRARY_SUFFIX}" Threads::Threads ${CMAKE_DL_LIBS})
    if(NOT APPLE)
      # The folder of the libraries goes into the programs as RPATH, which (unlike RUNPATH) also
      # serves the libraries' own dependencies: libwhisper needs libggml, which a program that calls
      # no ggml function itself does not list.
      target_link_options(quibbet_whisper INTERFACE "LINKER:--disable-new-dtags")
    endif()
  else()
    macro(_whisper_lib var base)
      set(${var} "${_wlib}/${CMAKE_STATIC_LIBRARY_PREFIX}${base}${CMAKE_STATIC_LIBRARY_SUFFIX}")
    endmacro()
    _whisper_lib(_whisper whisper)
    _whisper_lib(_parakeet parakeet)
    _whisper_lib(_ggml ggml)
    _whisper_lib(_ggml_cpu ggml-cpu)
    _whisper_lib(_ggml_base ggml-base)
    _whisper_lib(_ggml_metal ggml-metal)
    _whisper_lib(_ggml_blas ggml-blas)
    set(_backends)
    set(_system)
    if(EXISTS "${_ggml_metal}")
      list(APPEND _backends "${_ggml_metal}")
      list(APPEND _system "-framework Foundation" "-framework Metal" "-framework MetalKit")
    endif()
    if(EXISTS "${_ggml_blas}")
      list(APPEND _backends "${_ggml_blas}")
      if(APPLE)
        list(APPEND _system "-framework Accelerate")
      endif()
    endif()
    # Link order matters for static archives: whisper and parakeet, ggml, back-ends, ggml-cpu, ggml-base.
    target_link_libraries(quibbet_whisper INTERFACE
      "${_whisper}" "${_parakeet}" "${_ggml}" ${_backends} "${_ggml_cpu}" "${_ggml_base}" ${_system} Threads::Threads ${CMAKE_DL_LIBS})
  endif()
  if(NOT WIN32)
    target_link_libraries(quibbet_whisper INTERFACE m)
  endif()
endif()

# Model checksums: the system's CNG on Windows, OpenSSL's libcrypto elsewhere; on Linux its headers
# only, since digests_x11.cpp opens the library on first use.
if(WIN32)
  set(_digests bcrypt)
elseif(QUIBBET_PLATFORM STREQUAL "x11")
  find_package(OpenSSL REQUIRED)
  set(_digests ${CMAKE_DL_LIBS})
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:OpenSSL::Crypto,INTERFACE_INCLUDE_DIRECTORIES>)
else()
  find_package(OpenSSL REQUIRED)
  set(_digests OpenSSL::Crypto)
endif()

target_link_libraries(${name} PUBLIC quibbet_whisper ${_digests})
# The GPU modules the recogniser looks for beside the program ("vulkan", ...).
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/whisper_recogniser.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS "QUIBBET_GGML_GPU_MODULES=\"${QUIBBET_GGML_GPU_MODULES}\"")
if(QUIBBET_PLATFORM STREQUAL "win")
  # The Vulkan check (vulkan_probe_win.cpp) needs the headers only: it loads vulkan-1.dll itself.
  find_path(QUIBBET_VULKAN_INCLUDE vulkan/vulkan.h
            DOC "Vulkan headers for Windows (scripts/windows/setup.sh copies them into a prefix of their own)")
  if(NOT QUIBBET_VULKAN_INCLUDE)
    message(FATAL_ERROR "Vulkan headers not found among the Windows libraries: run `make windows`")
  endif()
  target_include_directories(${name} SYSTEM PRIVATE "${QUIBBET_VULKAN_INCLUDE}")
endif()
if(QUIBBET_PLATFORM STREQUAL "x11")
  # The Vulkan check that the recogniser runs as a child process, beside the programs.
  add_executable(quibbet-vulkan-probe ${CMAKE_CURRENT_SOURCE_DIR}/vulkan_probe/main.cpp
                                      ${CMAKE_CURRENT_SOURCE_DIR}/vulkan_probe_x11.cpp)
  target_include_directories(quibbet-vulkan-probe PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quibbet-vulkan-probe PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(${name} quibbet-vulkan-probe)
endif()
