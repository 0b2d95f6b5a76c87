# pm_add_test_suite(NAME SOURCES ... LIBS ... MAIN core|widgets|desktop [LABELS ...])
#   core    - a QCoreApplication drives the main queue; no display needed
#   widgets - a QApplication on Qt's offscreen platform; no display needed
#   desktop - a QApplication on the headless test desktop (label "desktop")
function(pm_add_test_suite NAME)
  cmake_parse_arguments(T "" "MAIN" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  if(NOT T_MAIN)
    set(T_MAIN core)
  endif()
  add_executable(${NAME} ${T_SOURCES})
  # The tests' own sources are compiled without optimisation: they are most of
  # the build, and what they check runs in the libraries (and the fixtures that
  # make recordings, tests/CMakeLists.txt), which keep the build type's: the
  # code users run. A target option, not a source one: sources with options of
  # their own are left out of the unity batches.
  target_compile_options(${NAME} PRIVATE -O0)
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  # The test main of the kind, compiled once for all programs of that kind.
  target_link_libraries(${NAME} PRIVATE pm_test_main_${T_MAIN} pm_testsupport ${T_LIBS} GTest::gmock GTest::gtest)
  list(LENGTH T_LOCKS _lockCount)
  if(_lockCount GREATER 1)
    # gtest_discover_tests' PROPERTIES flatten lists: only the first would hold.
    message(FATAL_ERROR "${NAME}: one resource lock at most (${T_LOCKS})")
  endif()
  set(_labels ${T_LABELS})
  if(T_MAIN STREQUAL "desktop")
    list(APPEND _labels desktop)
    # Desktop tests record, encode and play in real time: each claims three
    # processors, so a few run beside each other on a large machine and one
    # at a time on a small one.
    set(_procs 3)
  else()
    list(APPEND _labels logic)
    set(_procs 1)
  endif()
  gtest_discover_tests(${NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${_labels}" TIMEOUT 300 PROCESSORS ${_procs} RESOURCE_LOCK "${T_LOCKS}")
endfunction()

# pm_add_wayland_desktop_test(NAME PROGRAM program FILTER gtest-filter [ENVIRONMENT VAR=value ...])
#   PROGRAM's tests matching FILTER on the Wayland test desktop
#   (scripts/wayland-desktop-run.sh: headless sway, PipeWire, the portal),
#   one entry labelled "desktop;wayland"; skipped (exit 77) where the
#   desktop's packages are missing.
function(pm_add_wayland_desktop_test NAME)
  cmake_parse_arguments(W "" "PROGRAM;FILTER" "ENVIRONMENT" ${ARGN})
  # A folder of its own for each entry (the desktop starts by emptying it):
  # entries of one folder run side by side.
  string(REGEX REPLACE "^WaylandDesktop\\." "" _dir "${NAME}")
  add_test(NAME ${NAME}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wayland-desktop-run.sh
      $<TARGET_FILE:${W_PROGRAM}> --gtest_filter=${W_FILTER})
  set_tests_properties(${NAME} PROPERTIES
    LABELS "desktop;wayland"
    SKIP_RETURN_CODE 77
    TIMEOUT 300
    ENVIRONMENT "${W_ENVIRONMENT};WAYLAND_DIR=${CMAKE_CURRENT_BINARY_DIR}/wayland-desktop-${_dir}")
endfunction()

# pm_add_gnome_desktop_test(NAME PROGRAM program FILTER gtest-filter [ENVIRONMENT VAR=value ...])
#   PROGRAM's tests matching FILTER on the GNOME test desktop
#   (scripts/gnome-desktop-run.sh: headless gnome-shell on Wayland with its
#   XWayland, its portal, PipeWire), one entry labelled "desktop;wayland;gnome";
#   skipped (exit 77) where the desktop's packages are missing.
function(pm_add_gnome_desktop_test NAME)
  cmake_parse_arguments(G "" "PROGRAM;FILTER" "ENVIRONMENT" ${ARGN})
  string(REGEX REPLACE "^GnomeDesktop\\." "" _dir "${NAME}")
  add_test(NAME ${NAME}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/gnome-desktop-run.sh
      $<TARGET_FILE:${G_PROGRAM}> --gtest_filter=${G_FILTER})
  # gnome-shell, its portal and the recording share the processors: one
  # GNOME desktop at a time, alone beside the other desktop tests' three.
  set_tests_properties(${NAME} PROPERTIES
    LABELS "desktop;wayland;gnome"
    SKIP_RETURN_CODE 77
    TIMEOUT 600
    PROCESSORS 3
    RESOURCE_LOCK gnome-desktop
    ENVIRONMENT "${G_ENVIRONMENT};GNOME_DIR=${CMAKE_CURRENT_BINARY_DIR}/gnome-desktop-${_dir}")
endfunction()
