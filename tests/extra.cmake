# SPDX-License-Identifier: MIT
# The engine tests serve models from a local stand-in of the hosting service, built on
# cpp-httplib (Debian ships it as a header plus a shared library).
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(TARGET engine_unit_tests)
  target_link_libraries(engine_unit_tests PRIVATE PkgConfig::CPP_HTTPLIB)
endif()
# The engine host's tests in the app use the same stand-in.
if(TARGET app_unit_tests)
  target_link_libraries(app_unit_tests PRIVATE PkgConfig::CPP_HTTPLIB)
endif()
