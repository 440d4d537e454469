# The Wayland protocols the backends speak beyond the core ones, as C, made by wayland-scanner at build
# time: the wlroots ones from the XML files that set-up put in the machine's cache
# (QUIBBET_WAYLAND_PROTOCOLS, published by scripts/setup-env.d/wayland.sh; a build configured without
# it asks that script itself), KWin's from the package plasma-wayland-protocols.
if(NOT QUIBBET_PLATFORM STREQUAL "x11")
  return()
endif()
if(NOT QUIBBET_WAYLAND_PROTOCOLS)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/setup-env.d/wayland.sh
                  OUTPUT_VARIABLE _setting OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^-DQUIBBET_WAYLAND_PROTOCOLS=" "" QUIBBET_WAYLAND_PROTOCOLS "${_setting}")
endif()
if(NOT EXISTS ${QUIBBET_WAYLAND_PROTOCOLS}/.complete)
  message(FATAL_ERROR "No wlroots protocol files in '${QUIBBET_WAYLAND_PROTOCOLS}': run make setup")
endif()
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT WAYLAND_SCANNER)
  message(FATAL_ERROR "wayland-scanner not found (package libwayland-dev)")
endif()
set(_protocol_dir ${CMAKE_CURRENT_BINARY_DIR}/wayland)
file(MAKE_DIRECTORY ${_protocol_dir})
# KWin's protocols (fake input, plasma window management) come from Debian's plasma-wayland-protocols.
find_package(PlasmaWaylandProtocols REQUIRED)
set(_protocol_files ${QUIBBET_WAYLAND_PROTOCOLS}/wlr-data-control-unstable-v1.xml
                    ${QUIBBET_WAYLAND_PROTOCOLS}/wlr-foreign-toplevel-management-unstable-v1.xml
                    ${PLASMA_WAYLAND_PROTOCOLS_DIR}/fake-input.xml
                    ${PLASMA_WAYLAND_PROTOCOLS_DIR}/plasma-window-management.xml)
foreach(_xml ${_protocol_files})
  get_filename_component(_name ${_xml} NAME_WE)
  add_custom_command(OUTPUT ${_protocol_dir}/${_name}-client-protocol.h
                     COMMAND ${WAYLAND_SCANNER} client-header ${_xml} ${_protocol_dir}/${_name}-client-protocol.h
                     DEPENDS ${_xml} VERBATIM)
  add_custom_command(OUTPUT ${_protocol_dir}/${_name}-protocol.c
                     COMMAND ${WAYLAND_SCANNER} private-code ${_xml} ${_protocol_dir}/${_name}-protocol.c
                     DEPENDS ${_xml} VERBATIM)
  target_sources(quibbet_keys PRIVATE ${_protocol_dir}/${_name}-client-protocol.h ${_protocol_dir}/${_name}-protocol.c)
endforeach()
# Sources include them as "wayland/NAME-client-protocol.h".
target_include_directories(quibbet_keys PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
