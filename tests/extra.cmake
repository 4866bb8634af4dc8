# SPDX-License-Identifier: MIT
# The engine tests serve models from a local stand-in of the hosting service, built on
# cpp-httplib (Debian ships it as a header plus a shared library).
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(TARGET engine_unit_tests)
  target_link_libraries(engine_unit_tests PRIVATE PkgConfig::CPP_HTTPLIB)
endif()

# Rig tests of the X11 layers drive the display themselves (XTest, windows of their own).
if(TARGET app_rig_tests)
  pkg_check_modules(X11_TEST_LIBS REQUIRED IMPORTED_TARGET x11 xtst xi)
  target_link_libraries(app_rig_tests PRIVATE PkgConfig::X11_TEST_LIBS)
endif()

# The tray item's tests stand in for the desktop's notification service on a private bus.
if(TARGET app_rig_tests)
  find_package(Qt6 6.4 REQUIRED COMPONENTS DBus)
  target_link_libraries(app_rig_tests PRIVATE Qt6::DBus)
endif()

# The engine host's tests in the app use the same stand-in.
foreach(target app_unit_tests app_gui_tests app_rig_tests)
  if(TARGET ${target})
    target_link_libraries(${target} PRIVATE PkgConfig::CPP_HTTPLIB)
  endif()
endforeach()

# The end-to-end tests drive the real application with a small text-editing window of
# their own and look at the display through Xlib and XTest.
if(PALLEX_BUILD_APP)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets)
  pkg_check_modules(TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst)
  add_executable(pallex-test-editor ${CMAKE_CURRENT_SOURCE_DIR}/support/TestEditor.cpp)
  target_link_libraries(pallex-test-editor PRIVATE Qt6::Widgets)
  if(TARGET app_e2e_tests)
    target_sources(app_e2e_tests PRIVATE
      ${CMAKE_CURRENT_SOURCE_DIR}/support/ChildProcess.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/support/X11Desktop.cpp)
    target_link_libraries(app_e2e_tests PRIVATE PkgConfig::TEST_X11)
    add_dependencies(app_e2e_tests pallex-test-editor)
    target_compile_definitions(app_e2e_tests PRIVATE PALLEX_TEST_EDITOR="$<TARGET_FILE:pallex-test-editor>")
  endif()
endif()

# The Wayland rig tests (scripts/rig.sh --wayland) paste into the test editor as a native
# Wayland window, and stand in for a compositor without the protocols Pallex needs.
if(TARGET app_rig_tests AND TARGET pallex-test-editor)
  find_package(Qt6 6.4 REQUIRED COMPONENTS DBus)
  pkg_check_modules(WAYLAND_TEST_LIBS REQUIRED IMPORTED_TARGET wayland-server wayland-client)
  target_sources(app_rig_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/StandInCompositor.cpp)
  target_link_libraries(app_rig_tests PRIVATE PkgConfig::WAYLAND_TEST_LIBS Qt6::DBus)
  add_dependencies(app_rig_tests pallex-test-editor)
  target_compile_definitions(app_rig_tests PRIVATE PALLEX_TEST_EDITOR="$<TARGET_FILE:pallex-test-editor>")
endif()
