# SPDX-License-Identifier: MIT
# The Wayland protocols Pallex speaks on its own connection (clipboard, keys, the focused
# window). Their client bindings are generated at build time with wayland-scanner, from
# the XML files beside this one (protocols Debian does not package) and from Debian's
# plasma-wayland-protocols (KWin's fake input and window management).
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT WAYLAND_SCANNER)
  find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
endif()
find_package(PlasmaWaylandProtocols REQUIRED)

set(PALLEX_WAYLAND_PROTOCOLS
  ${CMAKE_CURRENT_LIST_DIR}/wayland-protocols/ext-data-control-v1.xml
  ${CMAKE_CURRENT_LIST_DIR}/wayland-protocols/wlr-data-control-unstable-v1.xml
  ${CMAKE_CURRENT_LIST_DIR}/wayland-protocols/virtual-keyboard-unstable-v1.xml
  ${CMAKE_CURRENT_LIST_DIR}/wayland-protocols/wlr-foreign-toplevel-management-unstable-v1.xml
  ${PLASMA_WAYLAND_PROTOCOLS_DIR}/fake-input.xml
  ${PLASMA_WAYLAND_PROTOCOLS_DIR}/plasma-window-management.xml)

set(PALLEX_WAYLAND_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
file(MAKE_DIRECTORY ${PALLEX_WAYLAND_GENERATED})
foreach(xml ${PALLEX_WAYLAND_PROTOCOLS})
  get_filename_component(name ${xml} NAME_WE)
  set(header ${PALLEX_WAYLAND_GENERATED}/${name}-client-protocol.h)
  set(code ${PALLEX_WAYLAND_GENERATED}/${name}-protocol.c)
  add_custom_command(OUTPUT ${header}
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${header}
    DEPENDS ${xml} VERBATIM)
  add_custom_command(OUTPUT ${code}
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml} VERBATIM)
  target_sources(pallex_core PRIVATE ${header} ${code})
endforeach()
target_include_directories(pallex_core PRIVATE ${PALLEX_WAYLAND_GENERATED})
target_link_libraries(pallex_core PRIVATE PkgConfig::WAYLAND_CLIENT PkgConfig::XKBCOMMON)
