# pm_add_module(NAME DIRS dir... [FLAT] DEPS ... [PRIVATE_DEPS ...])
# One static library per subsystem folder. Sources are every .cpp/.h below
# the folders (only the folder itself with FLAT), so adding a file needs no
# edit here. DEPS are what the module's headers expose (our modules, Qt,
# spdlog, json): its users see them too. PRIVATE_DEPS are the system
# libraries an adapter of platform/ wraps: only the module itself compiles
# against them (they are still linked into the programs).
function(pm_add_module NAME)
  cmake_parse_arguments(M "FLAT" "" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(_srcs)
  foreach(_d ${M_DIRS})
    if(M_FLAT)
      file(GLOB _s CONFIGURE_DEPENDS ${_d}/*.cpp ${_d}/*.h ${_d}/*.qrc)
    else()
      file(GLOB_RECURSE _s CONFIGURE_DEPENDS ${_d}/*.cpp ${_d}/*.h ${_d}/*.qrc)
    endif()
    list(APPEND _srcs ${_s})
  endforeach()
  add_library(${NAME} STATIC ${_srcs})
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${NAME} PUBLIC ${M_DEPS})
  if(M_PRIVATE_DEPS)
    target_link_libraries(${NAME} PRIVATE ${M_PRIVATE_DEPS})
  endif()
  if(TARGET pm_layer_check)
    add_dependencies(${NAME} pm_layer_check)
  endif()
endfunction()

# pm_add_tests(DIR MODULE_LIBS... ) helper used by tests/<folder>/CMakeLists.txt:
#   *_test.cpp          -> <prefix>_tests          (QCoreApplication, label logic)
#   *_widgets_test.cpp  -> <prefix>_widgets_tests  (offscreen QApplication, label logic)
#   *_desktop_test.cpp  -> <prefix>_desktop_tests  (test desktop, label desktop)
function(pm_add_folder_tests PREFIX)
  # DESKTOP_LOCKS: shared things of the test desktop the desktop tests use;
  # tests holding one lock run one at a time. "screen": what is on top of the
  # screen and where the pointer is, for tests that read, click, type or cover
  # it (the tray's icons are on the screen too). One lock only: a list of locks
  # does not survive gtest_discover_tests' PROPERTIES (the second name becomes
  # a property of its own and only the first lock is held).
  cmake_parse_arguments(F "" "" "LIBS;DESKTOP_LOCKS" ${ARGN})
  set(_dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS ${_dir}/*_test.cpp)
  set(_core ${_all})
  list(FILTER _core EXCLUDE REGEX "_(widgets|desktop)_test\\.cpp$")
  set(_widgets ${_all})
  list(FILTER _widgets INCLUDE REGEX "_widgets_test\\.cpp$")
  set(_desktop ${_all})
  list(FILTER _desktop INCLUDE REGEX "_desktop_test\\.cpp$")
  if(_core)
    pm_add_test_suite(${PREFIX}_tests SOURCES ${_core} LIBS ${F_LIBS} MAIN core)
  endif()
  if(_widgets)
    pm_add_test_suite(${PREFIX}_widgets_tests SOURCES ${_widgets} LIBS ${F_LIBS} MAIN widgets)
  endif()
  if(_desktop)
    pm_add_test_suite(${PREFIX}_desktop_tests SOURCES ${_desktop} LIBS ${F_LIBS} MAIN desktop LOCKS ${F_DESKTOP_LOCKS})
  endif()
endfunction()

# pm_unity_guard(): leaves out of the unity batches the sources that include
# C headers whose macros would leak into the sources after them in a batch
# (Xlib's None, Bool, Status, True, ...; GLib's TRUE, MIN, ...). Walks every
# target below the top folder; called once at its end.
function(pm_unity_guard)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  set(_dirs ${PROJECT_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t ${_targets})
      get_target_property(_type ${_t} TYPE)
      if(_type STREQUAL "INTERFACE_LIBRARY" OR _type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(_srcs ${_t} SOURCES)
      get_target_property(_srcdir ${_t} SOURCE_DIR)
      foreach(_s ${_srcs})
        if(NOT _s MATCHES "\\.cpp$")
          continue()
        endif()
        if(NOT IS_ABSOLUTE ${_s})
          set(_s ${_srcdir}/${_s})
        endif()
        if(NOT EXISTS ${_s})
          continue()
        endif()
        file(STRINGS ${_s} _macro_headers REGEX "^#include [<\"](X11/|glib|gio/|libsecret/|pulse/|xcb/|platform/x11/fake_input\\.h)")
        if(_macro_headers)
          set_property(SOURCE ${_s} TARGET_DIRECTORY ${_t} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
