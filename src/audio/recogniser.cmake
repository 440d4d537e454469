# The speech recogniser's dependencies: whisper.cpp and ggml as static libraries from the folder that
# scripts/setup.d/20-whisper.sh builds (its path comes from scripts/setup-env.d/whisper.sh), libcurl
# for model downloads and OpenSSL's libcrypto for their checksums.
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
    "${_wlib}/libwhisper.dll.a" "${_wlib}/libggml.dll.a" "${_wlib}/libggml-base.dll.a" Threads::Threads)
  file(GLOB _whisper_dlls "${QUIBBET_WHISPER_DIR}/bin/*.dll")
  list(FILTER _whisper_dlls EXCLUDE REGEX "parakeet")  # built beside whisper.cpp, used by nothing here
  set_property(GLOBAL APPEND PROPERTY QUIBBET_RUNTIME_FILES ${_whisper_dlls})
endif()

if(NOT TARGET quibbet_whisper)
  set(_wlib "${QUIBBET_WHISPER_DIR}/lib")
  macro(_whisper_lib var base)
    set(${var} "${_wlib}/${CMAKE_STATIC_LIBRARY_PREFIX}${base}${CMAKE_STATIC_LIBRARY_SUFFIX}")
  endmacro()
  _whisper_lib(_whisper whisper)
  _whisper_lib(_ggml ggml)
  _whisper_lib(_ggml_cpu ggml-cpu)
  _whisper_lib(_ggml_base ggml-base)
  _whisper_lib(_ggml_cuda ggml-cuda)
  _whisper_lib(_ggml_vulkan ggml-vulkan)
  _whisper_lib(_ggml_metal ggml-metal)
  _whisper_lib(_ggml_blas ggml-blas)

  # GPU back-ends exist only when set-up built them (QUIBBET_GPU=cuda|vulkan|metal); each brings the
  # system libraries it needs. They sit between ggml (the registry) and ggml-base.
  set(_backends)
  set(_system)
  if(EXISTS "${_ggml_cuda}")
    find_package(CUDAToolkit REQUIRED)
    list(APPEND _backends "${_ggml_cuda}")
    list(APPEND _system CUDA::cudart_static CUDA::cublas_static CUDA::cublasLt_static CUDA::cuda_driver)
  endif()
  if(EXISTS "${_ggml_vulkan}")
    find_package(Vulkan REQUIRED)
    list(APPEND _backends "${_ggml_vulkan}")
    list(APPEND _system Vulkan::Vulkan)
  endif()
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

  add_library(quibbet_whisper INTERFACE)
  target_include_directories(quibbet_whisper SYSTEM INTERFACE "${QUIBBET_WHISPER_DIR}/include")
  # Link order matters for static archives: whisper, ggml, back-ends, ggml-cpu, ggml-base.
  target_link_libraries(quibbet_whisper INTERFACE
    "${_whisper}" "${_ggml}" ${_backends} "${_ggml_cpu}" "${_ggml_base}" ${_system} Threads::Threads ${CMAKE_DL_LIBS})
  if(NOT WIN32)
    target_link_libraries(quibbet_whisper INTERFACE m)
  endif()
endif()

find_package(CURL REQUIRED)
# Model checksums: the system's CNG on Windows, OpenSSL's libcrypto elsewhere.
if(WIN32)
  set(_digests bcrypt)
else()
  find_package(OpenSSL REQUIRED)
  set(_digests OpenSSL::Crypto)
endif()

get_target_property(_audio_kind ${name} TYPE)
if(_audio_kind STREQUAL "INTERFACE_LIBRARY")
  target_link_libraries(${name} INTERFACE quibbet_whisper CURL::libcurl ${_digests})
else()
  target_link_libraries(${name} PUBLIC quibbet_whisper CURL::libcurl ${_digests})
endif()
