# What `cmake --install` puts into a prefix, and the Debian package CPack
# makes of it (`cpack -G DEB` in the build folder):
#   bin/pelmarot, bin/pelmarot-backend (the program starts the backend beside it)
#   share/applications/com.pelmarot.Pelmarot.desktop  the launcher entry and URL handler
#   share/icons/hicolor/{scalable,NxN}/apps/com.pelmarot.Pelmarot.{svg,png}
#   share/metainfo/com.pelmarot.Pelmarot.metainfo.xml
#   share/man/man1/pelmarot.1.gz, pelmarot-backend.1.gz
#   share/doc/pelmarot/copyright (machine-readable), changelog.gz
include(GNUInstallDirs)
# `cmake --install` (and cpack) install what `cmake --build` built, without
# building the tests and benchmarks first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(PELMAROT_DESKTOP_ID com.pelmarot.Pelmarot)
# The package's maintainer, and the copyright file's contact.
set(PELMAROT_CONTACT "Pelmarot developers <developers@pelmarot.invalid>")
set(PELMAROT_DROPBOX_APP_KEY "q7wmz2kd5rx9tbn" CACHE STRING
    "The Dropbox app key whose redirect scheme (db-<key>:) the launcher entry handles")
if(NOT PELMAROT_DROPBOX_APP_KEY MATCHES "^[a-z0-9]+$")
  message(FATAL_ERROR "PELMAROT_DROPBOX_APP_KEY must be lower-case letters and digits")
endif()

install(TARGETS pelmarot pelmarot-backend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Icons: the drawing, and PNGs drawn from it at build time.
set(_pm_icon ${PROJECT_SOURCE_DIR}/resources/icons/${PELMAROT_DESKTOP_ID}.svg)
set(_pm_icon_sizes 16 22 24 32 48 64 128 256 512)
set(_pm_icon_dir ${PROJECT_BINARY_DIR}/icons/hicolor)
set(_pm_pngs)
foreach(_size ${_pm_icon_sizes})
  list(APPEND _pm_pngs ${_pm_icon_dir}/${_size}x${_size}/apps/${PELMAROT_DESKTOP_ID}.png)
endforeach()
add_custom_command(
  OUTPUT ${_pm_pngs}
  COMMAND pelmarot-icon-render ${_pm_icon} ${_pm_icon_dir} ${_pm_icon_sizes}
  DEPENDS pelmarot-icon-render ${_pm_icon}
  COMMENT "Drawing the icon's PNG sizes"
  VERBATIM)
# The man pages and the change log, compressed as Debian keeps them (-n: no
# time stamp inside).
set(_pm_gzipped)
foreach(_pm_file man/pelmarot.1 man/pelmarot-backend.1 doc/changelog)
  get_filename_component(_pm_name ${_pm_file} NAME)
  get_filename_component(_pm_dir ${_pm_file} DIRECTORY)
  set(_pm_out ${PROJECT_BINARY_DIR}/${_pm_file}.gz)
  add_custom_command(
    OUTPUT ${_pm_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/${_pm_dir}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/resources/${_pm_name} ${_pm_out}
    DEPENDS ${PROJECT_SOURCE_DIR}/resources/${_pm_name}
    VERBATIM)
  list(APPEND _pm_gzipped ${_pm_out})
endforeach()
add_custom_target(pm_install_files ALL DEPENDS ${_pm_pngs} ${_pm_gzipped})

install(FILES ${_pm_icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(_size ${_pm_icon_sizes})
  install(FILES ${_pm_icon_dir}/${_size}x${_size}/apps/${PELMAROT_DESKTOP_ID}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps)
endforeach()
# The metadata software centres show; its screenshots (docs/screenshots/,
# taken on the tests' desktop) are published under the home page.
set(PELMAROT_HOMEPAGE_URL "https://pelmarot.example" CACHE STRING
    "The project's home page; the metadata's screenshots are under <home page>/screenshots/")
configure_file(${PROJECT_SOURCE_DIR}/resources/${PELMAROT_DESKTOP_ID}.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/${PELMAROT_DESKTOP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${PELMAROT_DESKTOP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_BINARY_DIR}/man/pelmarot.1.gz ${PROJECT_BINARY_DIR}/man/pelmarot-backend.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The copyright in Debian's machine-readable format, and the change log
# (resources/changelog, in Debian's format: a release adds its entry there).
set(_pm_docdir ${CMAKE_INSTALL_DATADIR}/doc/pelmarot)
configure_file(${PROJECT_SOURCE_DIR}/resources/copyright.in ${PROJECT_BINARY_DIR}/doc/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/doc/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz DESTINATION ${_pm_docdir})

# The launcher entry. Its Exec names the program installed with it: by name
# where the prefix's bin folder is on every PATH, else by its full path (so a
# tree installed under any prefix works from anywhere); decided at install
# time, when the prefix is known.
configure_file(${PROJECT_SOURCE_DIR}/resources/${PELMAROT_DESKTOP_ID}.desktop.in
               ${PROJECT_BINARY_DIR}/${PELMAROT_DESKTOP_ID}.desktop.in @ONLY)
install(CODE "set(PM_ENTRY_IN \"${PROJECT_BINARY_DIR}/${PELMAROT_DESKTOP_ID}.desktop.in\")
  set(PM_ENTRY_OUT \"${PROJECT_BINARY_DIR}/installed/${PELMAROT_DESKTOP_ID}.desktop\")
  set(PM_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/PmDesktopEntry.cmake)
install(FILES ${PROJECT_BINARY_DIR}/installed/${PELMAROT_DESKTOP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The Debian package: runtime dependencies only. The shared libraries come
# from dpkg-shlibdeps; what the program loads or starts without linking it
# is named here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmarot)
set(CPACK_PACKAGE_VENDOR Pelmarot)
set(CPACK_PACKAGE_CONTACT "${PELMAROT_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Screen recorder in the system tray")
set(CPACK_PACKAGE_DESCRIPTION
    "Pelmarot records the screen, the camera and the microphone from the system\n tray, lets you trim and crop the clip and shares it through its backend.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs are stripped; their debug information goes into
# pelmarot-dbgsym (under /usr/lib/debug/.build-id/, where
# scripts/symbolize-crash.py looks for it by a crash report's build id).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# What the programs use without linking it: the interface's typeface, and
# xdg-open for links and the sign-in. Playback
# decodes with FFmpeg and plays through Qt Multimedia's PulseAudio sink,
# which load no GStreamer plugin. Recommended: the sound server, the Secret
# Service that keeps the sign-in, the desktop portal that shares the screen
# on Wayland, and Qt's Wayland platform for a Wayland session without
# XWayland.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-roboto, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "pulseaudio | pipewire-pulse, gnome-keyring, xdg-desktop-portal, qt6-wayland, hicolor-icon-theme")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PELMAROT_HOMEPAGE_URL}")
include(CPack)
