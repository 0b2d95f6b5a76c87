# pm_layer(NAME [DIRS dir...] [FLAT] [FILES file...] [USES module...] [USES_PRIVATELY module...]
#          [HEADERS header...] [LIBRARIES library...])
# Enters one module of ours in the layer table that the build's layer check
# reads (cmake/PmCheckLayers.cmake): the folders (below src/; only the folder
# itself with FLAT) or single files it is made of, and the modules of ours it
# links. A source may include the headers of its own module, of the modules
# it links, and of what those link publicly, as the compiler sees them; any
# other include of ours fails the build. HEADERS are single headers of other
# modules, wholly inline, that it includes without linking their module.
# LIBRARIES are the other libraries it links (Qt's among them): only the
# modules that draw link Qt Widgets (see pm_layer_rules).
# pm_add_module enters its module itself; targets made otherwise (programs,
# tools) call this.
function(pm_layer NAME)
  cmake_parse_arguments(L "FLAT" "" "DIRS;FILES;USES;USES_PRIVATELY;HEADERS;LIBRARIES" ${ARGN})
  set(_patterns)
  foreach(_d ${L_DIRS})
    if(L_FLAT)
      list(APPEND _patterns "${_d}/*")
    else()
      list(APPEND _patterns "${_d}/**")
    endif()
  endforeach()
  list(APPEND _patterns ${L_FILES})
  set_property(GLOBAL APPEND PROPERTY PM_LAYER_MODULES ${NAME})
  set_property(GLOBAL PROPERTY PM_LAYER_PATTERNS_${NAME} ${_patterns})
  set_property(GLOBAL PROPERTY PM_LAYER_USES_${NAME} ${L_USES})
  set_property(GLOBAL PROPERTY PM_LAYER_USES_PRIVATELY_${NAME} ${L_USES_PRIVATELY})
  set_property(GLOBAL PROPERTY PM_LAYER_HEADERS_${NAME} ${L_HEADERS})
  set_property(GLOBAL PROPERTY PM_LAYER_LIBRARIES_${NAME} ${L_LIBRARIES})
endfunction()

# pm_layer_rules(ROOTS file... DRAWING module... SHARED_ALLOWED file QT_WIDGETS_DIR folder)
# The rules of the layer table beyond the modules' links: the composition
# roots (the only sources that reach a shared instance, X::shared()), the
# modules that draw (the only ones that link Qt Widgets or include its
# headers), the file of the sources still allowed X::shared() for now (one
# path below src/ a line), and the folder of Qt Widgets' headers, whose names
# the check refuses outside the modules that draw.
function(pm_layer_rules)
  cmake_parse_arguments(R "" "SHARED_ALLOWED;QT_WIDGETS_DIR" "ROOTS;DRAWING" ${ARGN})
  set_property(GLOBAL PROPERTY PM_LAYER_ROOTS ${R_ROOTS})
  set_property(GLOBAL PROPERTY PM_LAYER_DRAWING ${R_DRAWING})
  set_property(GLOBAL PROPERTY PM_LAYER_SHARED_ALLOWED ${R_SHARED_ALLOWED})
  set_property(GLOBAL PROPERTY PM_LAYER_QT_WIDGETS_DIR ${R_QT_WIDGETS_DIR})
endfunction()

# pm_write_layer_table(FILE): writes the table of every module entered so far
# (a CMake script the layer check includes), only when it changed.
function(pm_write_layer_table FILE)
  get_property(_modules GLOBAL PROPERTY PM_LAYER_MODULES)
  set(_text "# The modules of src/ and the modules each links (written by pm_write_layer_table).\n")
  string(APPEND _text "set(PM_MODULES ${_modules})\n")
  foreach(_r ROOTS DRAWING SHARED_ALLOWED QT_WIDGETS_DIR)
    get_property(_v GLOBAL PROPERTY PM_LAYER_${_r})
    string(APPEND _text "set(PM_${_r} ${_v})\n")
  endforeach()
  foreach(_m ${_modules})
    get_property(_p GLOBAL PROPERTY PM_LAYER_PATTERNS_${_m})
    get_property(_u GLOBAL PROPERTY PM_LAYER_USES_${_m})
    get_property(_v GLOBAL PROPERTY PM_LAYER_USES_PRIVATELY_${_m})
    get_property(_h GLOBAL PROPERTY PM_LAYER_HEADERS_${_m})
    get_property(_l GLOBAL PROPERTY PM_LAYER_LIBRARIES_${_m})
    string(APPEND _text "set(PM_FILES_${_m} ${_p})\nset(PM_USES_${_m} ${_u})\nset(PM_USES_PRIVATELY_${_m} ${_v})\n"
           "set(PM_HEADERS_${_m} ${_h})\nset(PM_LIBRARIES_${_m} ${_l})\n")
  endforeach()
  file(CONFIGURE OUTPUT "${FILE}" CONTENT "${_text}" @ONLY)
endfunction()

# pm_add_module(NAME DIRS dir... [FLAT] DEPS ... [PRIVATE_DEPS ...])
# One static library per subsystem folder. Sources are every .cpp/.h below
# the folders (only the folder itself with FLAT) but those in unused/ folders
# below them, so adding a file needs no edit here. DEPS are what the module's
# headers expose (our modules, Qt, spdlog, json): its users see them too. PRIVATE_DEPS are the system
# libraries an adapter of platform/ wraps, or modules of ours only its sources
# use: only the module itself compiles against them (they are still linked
# into the programs). Its modules of ours go into the layer table.
function(pm_add_module NAME)
  cmake_parse_arguments(M "FLAT" "" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(_srcs)
  foreach(_d ${M_DIRS})
    if(M_FLAT)
      file(GLOB _s CONFIGURE_DEPENDS ${_d}/*.cpp ${_d}/*.h ${_d}/*.qrc)
    else()
      file(GLOB_RECURSE _s CONFIGURE_DEPENDS ${_d}/*.cpp ${_d}/*.h ${_d}/*.qrc)
    endif()
    # Folders named unused/ hold code nothing in the program calls: it goes
    # only into the module made of them (pm_unused), which only tests link.
    if(NOT _d MATCHES "(^|/)unused(/|$)")
      list(FILTER _s EXCLUDE REGEX "/unused/")
    endif()
    list(APPEND _srcs ${_s})
  endforeach()
  add_library(${NAME} STATIC ${_srcs})
  # A class of ours that holds a type of a source's own anonymous namespace
  # is one GCC warns about in every build a user makes: it fails instead.
  target_compile_options(${NAME} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Werror=subobject-linkage>)
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${NAME} PUBLIC ${M_DEPS})
  if(M_PRIVATE_DEPS)
    target_link_libraries(${NAME} PRIVATE ${M_PRIVATE_DEPS})
  endif()
  if(TARGET pm_layer_check)
    add_dependencies(${NAME} pm_layer_check)
  endif()
  set(_uses ${M_DEPS})
  list(FILTER _uses INCLUDE REGEX "^pm_")
  set(_private ${M_PRIVATE_DEPS})
  list(FILTER _private INCLUDE REGEX "^pm_")
  set(_libraries ${M_DEPS} ${M_PRIVATE_DEPS})
  list(FILTER _libraries EXCLUDE REGEX "^pm_")
  set(_flat)
  if(M_FLAT)
    set(_flat FLAT)
  endif()
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(_dirs)
  foreach(_d ${M_DIRS})
    if(_rel)
      list(APPEND _dirs "${_rel}/${_d}")
    else()
      list(APPEND _dirs "${_d}")
    endif()
  endforeach()
  pm_layer(${NAME} DIRS ${_dirs} ${_flat} USES ${_uses} USES_PRIVATELY ${_private} LIBRARIES ${_libraries})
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
  # The tests of unused/ folders link pm_unused: their own folder's tests.
  if(NOT _dir MATCHES "/unused$")
    list(FILTER _all EXCLUDE REGEX "/unused/")
  endif()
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
# (Xlib's None, Bool, Status, True, ...; GLib's TRUE, MIN, ...; PipeWire's;
# Qt's slots and signals, which D-Bus sources bring into plain C++ modules).
# Walks every target below the top folder; called once at its end.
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
        file(STRINGS ${_s} _macro_headers REGEX "^#include [<\"](X11/|glib|gio/|libsecret/|pulse/|xcb/|pipewire/|spa/|QDBus|platform/x11/fake_input\\.h)")
        if(_macro_headers)
          set_property(SOURCE ${_s} TARGET_DIRECTORY ${_t} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
