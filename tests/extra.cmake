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

# The engine host's tests in the app use the same stand-in.
if(TARGET app_unit_tests)
  target_link_libraries(app_unit_tests PRIVATE PkgConfig::CPP_HTTPLIB)
endif()
