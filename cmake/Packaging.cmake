# SPDX-License-Identifier: MIT
# Installation and the Debian package (scripts/package.sh): the two programs, the
# desktop entry and the icon. The views and their drawings are compiled into pallex.
include(GNUInstallDirs)
# The programs keep the library folders they were linked with (OpenBLAS lives in a
# folder of its own on Debian).
set_target_properties(pallex PROPERTIES INSTALL_RPATH_USE_LINK_PATH TRUE)
if(TARGET korvane-cli)
  set_target_properties(korvane-cli PROPERTIES INSTALL_RPATH_USE_LINK_PATH TRUE)
endif()
install(TARGETS pallex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET korvane-cli)
  install(TARGETS korvane-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/resources/com.northquill.pallex.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/com.northquill.pallex.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pallex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_CONTACT "Pallex maintainers <pallex@northquill.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Push-to-talk dictation for Linux desktops")
set(CPACK_PACKAGE_DESCRIPTION "Hold a global shortcut, speak and release: the recording is transcribed on the device and pasted into the focused application.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Shared libraries are found by dpkg-shlibdeps; what is loaded at run time (QML
# modules, the SVG image plugin, the fonts the views ask for) is listed here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtqml-workerscript, qml6-module-qtqml, libqt6svg6, fonts-jetbrains-mono, fonts-dejavu-core")
include(CPack)
