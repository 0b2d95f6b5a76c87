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

file(GLOB_RECURSE _files RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cpp" "${SRC}/*.inc")
set(_faults)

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
foreach(_f IN LISTS _files)
  file(STRINGS "${SRC}/${_f}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  get_filename_component(_dir "${_f}" DIRECTORY)
  set(_own)
  set(_other)
  foreach(_l IN LISTS _lines)
    if(NOT _l MATCHES "include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(_bracket "${CMAKE_MATCH_1}")
    set(_h "${CMAKE_MATCH_2}")
    if(_bracket STREQUAL "<")
      set(_written "<${_h}>")
    else()
      set(_written "\"${_h}\"")
    endif()
    if(_h MATCHES "(^|/)\\.\\.(/|$)")
      list(APPEND _faults "src/${_f} includes ${_written} through \"..\": name our headers by their path from src/")
      continue()
    endif()
    if(_bracket STREQUAL "<" AND EXISTS "${SRC}/${_h}" AND NOT IS_DIRECTORY "${SRC}/${_h}")
      list(APPEND _faults "src/${_f} includes <${_h}> in angle brackets: our own headers are included in quotes")
      continue()
    endif()
    if(_bracket STREQUAL "\"" AND EXISTS "${SRC}/${_h}" AND NOT IS_DIRECTORY "${SRC}/${_h}")
      list(APPEND _own "${_h}")
    elseif(_bracket STREQUAL "\"" AND _dir AND EXISTS "${SRC}/${_dir}/${_h}")
      list(APPEND _own "${_dir}/${_h}")
    else()
      list(APPEND _other "${_h}")
    endif()
  endforeach()
  set("OWN_${_f}" "${_own}")
  set("OTHER_${_f}" "${_other}")
endforeach()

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

if(_faults)
  list(REMOVE_DUPLICATES _faults)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "A module links only the modules declared before it in src/CMakeLists.txt and includes only "
                      "their headers, by their path in quotes; "
                      "only platform/ includes the headers of X11 and the other system libraries its adapters wrap, "
                      "and only platform/ and media/ those of FFmpeg, PulseAudio and PipeWire:\n  ${_text}")
endif()
if(STAMP)
  file(WRITE "${STAMP}" "layers checked\n")
endif()
