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
  pkg_check_modules(WAYLAND_TEST_LIBS REQUIRED IMPORTED_TARGET wayland-server wayland-client xkbcommon)
  target_sources(app_rig_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/StandInCompositor.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/ChildProcess.cpp)
  target_link_libraries(app_rig_tests PRIVATE PkgConfig::WAYLAND_TEST_LIBS Qt6::DBus)
  # A virtual keyboard of the tests' own, through the protocol bindings the application
  # generates.
  target_include_directories(app_rig_tests PRIVATE ${PROJECT_BINARY_DIR}/app/wayland-protocols)
  add_dependencies(app_rig_tests pallex-test-editor)
  target_compile_definitions(app_rig_tests PRIVATE PALLEX_TEST_EDITOR="$<TARGET_FILE:pallex-test-editor>")
endif()

# The engine's computing tests once more with oneDNN kept to AVX2, as on a processor
# without AVX-512 VNNI and BF16: the automatic precision is float32 there, int8 and
# bfloat16 asked for by name are refused with a sentence, and a transcription gives
# float32's text.
set(KORVANE_COMPUTE_TESTS
  "CpuFeaturesTest.*:MatmulPrimitiveTest.*:Encoder*:ModelImporterTest.Int8*:ReferenceParity.*:RealNetworksTest.*:TranscribeCommandTest.*")
if(TARGET engine_unit_tests)
  gtest_discover_tests(engine_unit_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "${KORVANE_COMPUTE_TESTS}"
    TEST_PREFIX "engine_unit_tests.avx2."
    PROPERTIES LABELS unit ENVIRONMENT "ONEDNN_MAX_CPU_ISA=AVX2")
endif()
if(TARGET engine_e2e_tests)
  gtest_discover_tests(engine_e2e_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "engine_e2e_tests.avx2."
    PROPERTIES LABELS e2e ENVIRONMENT "ONEDNN_MAX_CPU_ISA=AVX2")
endif()

# The runtime's unit tests and the small model's network tests on emulated processors:
# one without AVX-512 (Haswell) and one without AVX at all (Nehalem), through qemu's
# user mode. OpenBLAS misdetects the emulated processor, so it is told which one it is.
# (The engine's end-to-end recognition test takes longer than ten minutes emulated on
# a 2-core machine, so it runs natively and with ONEDNN_MAX_CPU_ISA=AVX2 only.)
# Label "emulated" (slow: scripts/test.sh runs it after the unit tests).
set(KORVANE_RUNTIME_TESTS
  "ANEMemoryUtils*:CpuFeaturesTest.*:Decoder*:DumpCommand*:ElementType*:Encoder*:JointDecision*:MatmulPrimitiveTest.*:ModelFile*:ModelLoad*:MultiArray*:NpyFile*:Preprocessor*:ReferenceParity*:SmallModelFolder.*")
find_program(QEMU_X86_64 qemu-x86_64)
if(QEMU_X86_64 AND TARGET engine_unit_tests)
  foreach(processor "Haswell-v4:Haswell" "Nehalem-v2:Nehalem")
    string(REPLACE ":" ";" parts "${processor}")
    list(GET parts 0 cpu)
    list(GET parts 1 coretype)
    add_test(NAME engine_unit_tests.emulated.${cpu}
      COMMAND ${QEMU_X86_64} -cpu ${cpu} $<TARGET_FILE:engine_unit_tests> "--gtest_filter=${KORVANE_RUNTIME_TESTS}")
    set_tests_properties(engine_unit_tests.emulated.${cpu} PROPERTIES
      LABELS emulated TIMEOUT 600 ENVIRONMENT "OPENBLAS_CORETYPE=${coretype}")
  endforeach()
endif()
