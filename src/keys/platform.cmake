# System libraries of the Windows and macOS keyboard backends and foreground queries (the X11 ones
# are in CMakeLists.txt).
if(QUIBBET_PLATFORM STREQUAL "win")
  target_link_libraries(quibbet_keys PUBLIC user32)
elseif(QUIBBET_PLATFORM STREQUAL "mac")
  # The folder's glob takes only .cpp files; the AppKit query is Objective-C++.
  set(_keys_objcxx ${CMAKE_CURRENT_SOURCE_DIR}/foreground_mac.mm)
  target_sources(quibbet_keys PRIVATE ${_keys_objcxx})
  set_source_files_properties(${_keys_objcxx} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-x;objective-c++;-fobjc-arc")
  target_link_libraries(quibbet_keys PUBLIC "-framework ApplicationServices" "-framework Carbon"
                                            "-framework AppKit" "-framework Foundation")
endif()
