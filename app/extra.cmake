# SPDX-License-Identifier: MIT
# The shell: the update check's network access, the views and the drawings they use
# (compiled into the library as Qt resources), and the version the program reports.
find_package(Qt6 6.4 REQUIRED COMPONENTS Network)
set(PALLEX_BUILD_NUMBER 1 CACHE STRING "The build number the settings window shows")
target_link_libraries(pallex_core PUBLIC Qt6::Network)
target_compile_definitions(pallex_core PUBLIC
  PALLEX_VERSION="${PROJECT_VERSION}"
  PALLEX_BUILD_NUMBER="${PALLEX_BUILD_NUMBER}")

file(GLOB PALLEX_UI_FILES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/views/qml/*.qml ${CMAKE_CURRENT_SOURCE_DIR}/views/qml/qmldir)
qt_add_resources(pallex_core pallex_ui PREFIX "/ui" BASE ${CMAKE_CURRENT_SOURCE_DIR}/views/qml FILES ${PALLEX_UI_FILES})
file(GLOB_RECURSE PALLEX_ICON_FILES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/resources/icons/*.svg)
qt_add_resources(pallex_core pallex_icons PREFIX "/" BASE ${PROJECT_SOURCE_DIR} FILES ${PALLEX_ICON_FILES})

# Installation needs the pallex target, which this folder defines after this file.
cmake_language(DEFER CALL include ${PROJECT_SOURCE_DIR}/cmake/Packaging.cmake)
