# cmake -DSRC=<src folder> -DTABLE=<layer table> -DSTAMP=<file> -P PmCheckLayers.cmake
#
# The layers' rules the compiler cannot enforce, since every module compiles
# with src/ as its include folder and the system headers sit on the default
# include path:
# - Our own layers: every source belongs to one module of the layer table
#   (written at configure time from the modules' CMake dependencies, see
#   pm_layer in PmModules.cmake) and includes only headers of its own module,
#   of the modules it links, and of those these link publicly.
# - System headers (/usr/include/X11, the FFmpeg and Pulse headers): linking
#   the adapters' libraries privately does not hide them. Each system library
#   has the folders that may include it (the rules below): platform/ all of
#   them, media/ FFmpeg, PulseAudio and PipeWire. The check reads every
#   source outside platform/, follows its own headers (those of platform/ and
#   media/ too, since an adapter's header may pass a system header on), and
#   fails when one reaches a header its folder may not include.
# - No side doors: our own headers are included in quotes, by their path
#   from src/ (or beside the including file), never in angle brackets and
#   never through "..": either would compile and pass the table unread.
# - No macro includes: `#include SOME_MACRO` names a header the check cannot
#   read, so every include names its header itself.
# - No #import: it compiles (GCC takes it as a once-only #include) but is not
#   C++; it is refused, and what it names is checked like an include.
# - Sources end in .h, .cpp or .inc: a file of another C or C++ ending
#   (side.hpp, side.cc) is refused, and one of our files included under any
#   other ending is refused too and read all the same, so that what it
#   includes is held against the rules above.
# - Shared instances only in the composition roots: outside the roots the
#   table names (the program's main.cpp, the local backend's), no source
#   calls or defines X::shared() or declares a static shared(): each role is
#   made once in the root and handed down. The sources that still do are
#   listed in the table's allow-list file (one path below src/ a line) until
#   they are mended; an entry that no longer offends is reported, so the list
#   only shrinks.
# - Qt Widgets only where we draw: only the modules the table names as
#   drawing link Qt Widgets (a *Widgets library of Qt) or a module that draws,
#   and only their sources include a header of Qt Widgets (the names in the
#   installed QtWidgets folder, <QtWidgets/...> and the bare names no other Qt
#   folder has) or declare one of its classes ahead.
# - The table's order: src/CMakeLists.txt declares the modules lowest first,
#   and a module links only modules declared before it, so a link upwards
#   (or round) fails here even though CMake itself takes it.
# It writes STAMP when all is well, so the build runs it again only when a
# source or the table changes.
cmake_minimum_required(VERSION 3.25)

if(NOT SRC OR NOT IS_DIRECTORY "${SRC}")
  message(FATAL_ERROR "PmCheckLayers: SRC must be the source folder")
endif()
if(NOT TABLE OR NOT EXISTS "${TABLE}")
  message(FATAL_ERROR "PmCheckLayers: TABLE must be the layer table")
endif()
include("${TABLE}")
# The rules' parts of the table may be given on the command line too.
foreach(_r ROOTS DRAWING SHARED_ALLOWED QT_WIDGETS_DIR)
  if(DEFINED ${_r})
    set(PM_${_r} "${${_r}}")
  endif()
endforeach()
if(NOT PM_QT_WIDGETS_DIR OR NOT IS_DIRECTORY "${PM_QT_WIDGETS_DIR}")
  message(FATAL_ERROR "PmCheckLayers: the table must name the folder of Qt Widgets' headers (PM_QT_WIDGETS_DIR)")
endif()

# The system headers and the folders that may include them, in pairs: a
# pattern of the header, a pattern of the including source's path. platform/
# may include them all.
set(_system_rules
    # X11 and XCB: the X11 ports only.
    "^(X11/|xcb/)" "^platform/"
    # FFmpeg, PulseAudio, PipeWire: the media engine, and the ports that read
    # the camera and list the microphones.
    "^(pulse/|pipewire/|spa/|libav[a-z]*/|libsw[a-z]*/|libpostproc/)" "^(platform|media)/"
    # The Secret Service, SQLite, libcurl, udev, V4L2: the ports, and the
    # local backend's tool.
    "^(libsecret/|sqlite3\\.h|curl/|libudev\\.h|linux/videodev2\\.h)" "^(platform|tools)/")

file(GLOB_RECURSE _all RELATIVE "${SRC}" "${SRC}/*")
set(_files)
set(_faults)
foreach(_f IN LISTS _all)
  if(_f MATCHES "\\.(h|cpp|inc)$")
    list(APPEND _files "${_f}")
  elseif(_f MATCHES "\\.(c|cc|cp|cxx|c\\+\\+|C|CPP|hpp|hh|hxx|h\\+\\+|H|hp|ipp|tpp|txx|tcc|inl|ixx|cppm|mpp|m|mm)$")
    string(REGEX MATCH "[^.]+$" _ending "${_f}")
    list(APPEND _faults "src/${_f} ends in .${_ending}: our sources end in .h, .cpp or .inc, the endings this check reads")
  endif()
endforeach()

# Each module links only modules declared before it.
set(_declared)
foreach(_m IN LISTS PM_MODULES)
  foreach(_u IN LISTS "PM_USES_${_m}" "PM_USES_PRIVATELY_${_m}")
    if(_u IN_LIST PM_MODULES AND NOT _u IN_LIST _declared)
      list(APPEND _faults
           "${_m} links ${_u}, which src/CMakeLists.txt declares after it (a module links only those declared before it)")
    endif()
  endforeach()
  list(APPEND _declared "${_m}")
endforeach()

# The direct includes of every file: our own headers (resolved from src/ or
# beside the file) and the others. An include that climbs with ".." or names
# one of our headers in angle brackets is a side door past the table.
# A file of ours included under another ending than .h or .inc is refused
# and read as well (it joins the files read).
set(_read ${_files})
while(_read)
  list(POP_FRONT _read _f)
  file(STRINGS "${SRC}/${_f}" _lines REGEX "^[ \t]*#[ \t]*(include|import)[ \t]*[<\"]")
  get_filename_component(_dir "${_f}" DIRECTORY)
  set(_own)
  set(_other)
  foreach(_l IN LISTS _lines)
    if(NOT _l MATCHES "(include|import)[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(_bracket "${CMAKE_MATCH_2}")
    set(_h "${CMAKE_MATCH_3}")
    set(_verb "${CMAKE_MATCH_1}")
    if(_bracket STREQUAL "<")
      set(_written "<${_h}>")
    else()
      set(_written "\"${_h}\"")
    endif()
    if(_verb STREQUAL "import")
      list(APPEND _faults "src/${_f} imports ${_written}: #import is not C++, #include the header")
    endif()
    if(_h MATCHES "(^|/)\\.\\.(/|$)")
      list(APPEND _faults "src/${_f} includes ${_written} through \"..\": name our headers by their path from src/")
      continue()
    endif()
    if(_bracket STREQUAL "<" AND EXISTS "${SRC}/${_h}" AND NOT IS_DIRECTORY "${SRC}/${_h}")
      list(APPEND _faults "src/${_f} includes <${_h}> in angle brackets: our own headers are included in quotes")
      continue()
    endif()
    set(_path)
    if(_bracket STREQUAL "\"" AND EXISTS "${SRC}/${_h}" AND NOT IS_DIRECTORY "${SRC}/${_h}")
      set(_path "${_h}")
    elseif(_bracket STREQUAL "\"" AND _dir AND EXISTS "${SRC}/${_dir}/${_h}")
      set(_path "${_dir}/${_h}")
    else()
      list(APPEND _other "${_h}")
      continue()
    endif()
    list(APPEND _own "${_path}")
    if(NOT _path MATCHES "\\.(h|inc)$")
      list(APPEND _faults
           "src/${_f} includes \"${_h}\", a header not ending in .h or .inc: our headers end in .h (.inc for a table)")
      if(NOT _path IN_LIST _files)
        list(APPEND _files "${_path}")
        list(APPEND _read "${_path}")
      endif()
    endif()
  endforeach()
  set("OWN_${_f}" "${_own}")
  set("OTHER_${_f}" "${_other}")
endwhile()

# The module of every source: the one with the longest pattern that matches
# it ("dir/**" every file below dir, "dir/*" the folder's own files).
foreach(_m IN LISTS PM_MODULES)
  set("RE_${_m}")
  foreach(_p IN LISTS "PM_FILES_${_m}")
    string(REPLACE "." "\\." _re "${_p}")
    string(REPLACE "**" "@ANY@" _re "${_re}")
    string(REPLACE "*" "[^/]*" _re "${_re}")
    string(REPLACE "@ANY@" ".*" _re "${_re}")
    string(LENGTH "${_p}" _len)
    list(APPEND "RE_${_m}" "${_len}:^${_re}$")
  endforeach()
endforeach()
foreach(_f IN LISTS _files)
  set(_best "")
  set(_bestLen -1)
  foreach(_m IN LISTS PM_MODULES)
    foreach(_e IN LISTS "RE_${_m}")
      string(REGEX MATCH "^([0-9]+):(.*)$" _ "${_e}")
      set(_len "${CMAKE_MATCH_1}")
      if(_f MATCHES "${CMAKE_MATCH_2}" AND _len GREATER _bestLen)
        set(_best "${_m}")
        set(_bestLen "${_len}")
      endif()
    endforeach()
  endforeach()
  if(_best STREQUAL "")
    list(APPEND _faults "src/${_f} belongs to no module (add its folder to a module in src/CMakeLists.txt)")
  endif()
  set("MODULE_${_f}" "${_best}")
endforeach()

# What each module may include: itself, the modules it links, and what those
# link publicly (a private link is not passed on).
foreach(_m IN LISTS PM_MODULES)
  set(_reach ${_m} ${PM_USES_${_m}} ${PM_USES_PRIVATELY_${_m}})
  set(_todo ${PM_USES_${_m}} ${PM_USES_PRIVATELY_${_m}})
  while(_todo)
    list(POP_FRONT _todo _n)
    foreach(_u IN LISTS "PM_USES_${_n}")
      if(NOT _u IN_LIST _reach)
        list(APPEND _reach "${_u}")
        list(APPEND _todo "${_u}")
      endif()
    endforeach()
  endwhile()
  set("REACH_${_m}" "${_reach}")
endforeach()

foreach(_f IN LISTS _files)
  set(_m "${MODULE_${_f}}")
  if(_m STREQUAL "")
    continue()
  endif()
  foreach(_h IN LISTS "OWN_${_f}")
    set(_t "${MODULE_${_h}}")
    if(NOT _t STREQUAL "" AND NOT _t IN_LIST "REACH_${_m}" AND NOT _h IN_LIST "PM_HEADERS_${_m}")
      list(APPEND _faults "src/${_f} (${_m}) includes \"${_h}\" of ${_t}, which ${_m} does not link")
    endif()
  endforeach()
endforeach()

foreach(_f IN LISTS _files)
  if(_f MATCHES "^platform/")
    continue()
  endif()
  # The patterns of the system headers this file may not reach.
  set(_forbidden)
  set(_rules ${_system_rules})
  while(_rules)
    list(POP_FRONT _rules _header _folders)
    if(NOT _f MATCHES "${_folders}")
      list(APPEND _forbidden "${_header}")
    endif()
  endwhile()
  list(JOIN _forbidden "|" _forbidden)
  if(_forbidden STREQUAL "")
    continue()
  endif()
  # Every header the file reaches, itself first.
  set(_seen "${_f}")
  set(_todo "${_f}")
  while(_todo)
    list(POP_FRONT _todo _n)
    foreach(_h IN LISTS "OTHER_${_n}")
      if(_h MATCHES "${_forbidden}")
        if(_n STREQUAL _f)
          list(APPEND _faults "src/${_f} includes <${_h}>")
        else()
          list(APPEND _faults "src/${_f} includes <${_h}> through src/${_n}")
        endif()
      endif()
    endforeach()
    foreach(_h IN LISTS "OWN_${_n}")
      if(NOT _h IN_LIST _seen)
        list(APPEND _seen "${_h}")
        list(APPEND _todo "${_h}")
      endif()
    endforeach()
  endwhile()
endforeach()

# Macro includes: the header is whatever the macro says, out of the check's
# sight.
foreach(_f IN LISTS _files)
  file(STRINGS "${SRC}/${_f}" _lines REGEX "^[ \t]*#[ \t]*(include|import)[ \t]*[^ \t<\"]")
  foreach(_l IN LISTS _lines)
    string(REGEX MATCH "(include|import)" _verb "${_l}")
    string(REGEX REPLACE "^[ \t]*#[ \t]*(include|import)[ \t]*" "" _what "${_l}")
    string(REGEX REPLACE "//.*" "" _what "${_what}")
    string(STRIP "${_what}" _what)
    list(APPEND _faults "src/${_f} ${_verb}s ${_what}, a macro: name the header itself")
  endforeach()
endforeach()

# Shared instances: X::shared() called or defined, or a static shared()
# declared, in code (comments aside) outside the roots and the allow-list.
set(_allowed)
if(PM_SHARED_ALLOWED)
  if(NOT EXISTS "${PM_SHARED_ALLOWED}")
    message(FATAL_ERROR "PmCheckLayers: the allow-list ${PM_SHARED_ALLOWED} does not exist")
  endif()
  file(STRINGS "${PM_SHARED_ALLOWED}" _allowed REGEX "^[^#]")
  list(TRANSFORM _allowed STRIP)
endif()
set(_shared_users)
foreach(_f IN LISTS _files)
  file(STRINGS "${SRC}/${_f}" _lines REGEX "shared[ \t]*\\([ \t]*\\)")
  set(_hit "")
  foreach(_l IN LISTS _lines)
    string(REGEX REPLACE "/\\*.*\\*/" "" _l "${_l}")
    string(REGEX REPLACE "//.*$" "" _l "${_l}")
    if(_l MATCHES "::[ \t]*shared[ \t]*\\([ \t]*\\)")
      set(_hit "calls or defines X::shared()")
      break()
    elseif(_l MATCHES "(^|[^A-Za-z0-9_])static[^;(=]*[ \t&*>]shared[ \t]*\\([ \t]*\\)")
      set(_hit "declares a static shared()")
      break()
    endif()
  endforeach()
  if(_hit STREQUAL "" OR _f IN_LIST PM_ROOTS)
    continue()
  endif()
  list(APPEND _shared_users "${_f}")
  if(NOT _f IN_LIST _allowed)
    list(JOIN PM_ROOTS ", " _roots)
    list(APPEND _faults
         "src/${_f} ${_hit}: only the composition root (${_roots}) reaches a shared instance, handing the role in")
  endif()
endforeach()
foreach(_a IN LISTS _allowed)
  if(NOT _a IN_LIST _shared_users)
    message(WARNING "${PM_SHARED_ALLOWED} allows src/${_a} X::shared(), which it no longer uses: "
                    "take it off the list")
  endif()
endforeach()

# Qt Widgets: its headers by name (the bare names only where no other Qt
# folder has the same, e.g. <qaction.h> of Qt Gui), and its classes.
file(GLOB _widget_headers RELATIVE "${PM_QT_WIDGETS_DIR}" "${PM_QT_WIDGETS_DIR}/*")
get_filename_component(_qt_dir "${PM_QT_WIDGETS_DIR}" DIRECTORY)
file(GLOB _qt_folders LIST_DIRECTORIES true "${_qt_dir}/Qt*")
set(_widget_names)
set(_widget_classes)
foreach(_h IN LISTS _widget_headers)
  set(_elsewhere FALSE)
  foreach(_d IN LISTS _qt_folders)
    if(IS_DIRECTORY "${_d}" AND NOT _d STREQUAL PM_QT_WIDGETS_DIR AND EXISTS "${_d}/${_h}")
      set(_elsewhere TRUE)
      break()
    endif()
  endforeach()
  if(NOT _elsewhere)
    list(APPEND _widget_names "${_h}")
    if(_h MATCHES "^Q[A-Z][A-Za-z0-9]*$")
      list(APPEND _widget_classes "${_h}")
    endif()
  endif()
endforeach()
if(NOT "QWidget" IN_LIST _widget_classes)
  message(FATAL_ERROR "PmCheckLayers: ${PM_QT_WIDGETS_DIR} holds no QWidget: not the folder of Qt Widgets' headers")
endif()
foreach(_m IN LISTS PM_MODULES)
  if(_m IN_LIST PM_DRAWING)
    continue()
  endif()
  foreach(_l IN LISTS "PM_LIBRARIES_${_m}")
    if(_l MATCHES "^Qt[0-9]*::[A-Za-z]*Widgets$")
      list(APPEND _faults "${_m} links ${_l}, but it does not draw: only the modules that draw link Qt Widgets")
    endif()
  endforeach()
  foreach(_u IN LISTS "PM_USES_${_m}" "PM_USES_PRIVATELY_${_m}")
    if(_u IN_LIST PM_DRAWING)
      list(APPEND _faults "${_m} links ${_u}, which draws, but it does not draw itself")
    endif()
  endforeach()
endforeach()
foreach(_f IN LISTS _files)
  set(_m "${MODULE_${_f}}")
  if(_m STREQUAL "" OR _m IN_LIST PM_DRAWING)
    continue()
  endif()
  foreach(_h IN LISTS "OTHER_${_f}")
    if(_h MATCHES "^QtWidgets(/|$)" OR _h IN_LIST _widget_names)
      list(APPEND _faults "src/${_f} (${_m}) includes <${_h}> of Qt Widgets, but ${_m} does not draw")
    endif()
  endforeach()
  file(STRINGS "${SRC}/${_f}" _lines REGEX "^[ \t]*class[ \t]+Q[A-Za-z0-9]*[ \t]*;")
  foreach(_l IN LISTS _lines)
    string(REGEX MATCH "Q[A-Za-z0-9]*" _c "${_l}")
    if(_c IN_LIST _widget_classes)
      list(APPEND _faults "src/${_f} (${_m}) declares class ${_c} of Qt Widgets, but ${_m} does not draw")
    endif()
  endforeach()
endforeach()

if(_faults)
  list(REMOVE_DUPLICATES _faults)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "A module links only the modules declared before it in src/CMakeLists.txt and includes only "
                      "their headers, by their path in quotes; "
                      "only platform/ includes the headers of X11 and the other system libraries its adapters wrap, "
                      "and only platform/ and media/ those of FFmpeg, PulseAudio and PipeWire; "
                      "no include names a macro, none is an #import, and our sources end in .h, .cpp or .inc; "
                      "only the composition root reaches X::shared(); "
                      "only the modules that draw see Qt Widgets:\n  ${_text}")
endif()
if(STAMP)
  file(WRITE "${STAMP}" "layers checked\n")
endif()
