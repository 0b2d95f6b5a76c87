# cmake -DSRC=<src folder> -DSTAMP=<file> -P PmCheckLayers.cmake
#
# The layers' rule the compiler cannot enforce: system headers sit on the
# default include path (/usr/include/X11, the FFmpeg and Pulse headers), so
# linking the adapters' libraries privately does not hide them. This check
# reads every source outside platform/, follows its own headers (those of
# platform/ too, since an adapter's header may pass a system header on), and
# fails when one reaches a header only platform/ may include. It writes STAMP
# when all is well, so the build runs it again only when a source changes.
cmake_minimum_required(VERSION 3.25)

if(NOT SRC OR NOT IS_DIRECTORY "${SRC}")
  message(FATAL_ERROR "PmCheckLayers: SRC must be the source folder")
endif()

# X11 and XCB, PulseAudio, FFmpeg: only platform/ anywhere in the program.
set(_media_regex "^(X11/|xcb/|pulse/|libav[a-z]*/|libsw[a-z]*/|libpostproc/)")
# The other system libraries that platform/ wraps (the Secret Service, SQLite,
# libcurl, udev, V4L2): only platform/ and the local backend's tool.
set(_system_regex "^(libsecret/|sqlite3\\.h|curl/|libudev\\.h|linux/videodev2\\.h)")

file(GLOB_RECURSE _files RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cpp" "${SRC}/*.inc")

# The direct includes of every file: our own headers (resolved from src/ or
# beside the file) and the others.
foreach(_f IN LISTS _files)
  file(STRINGS "${SRC}/${_f}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  get_filename_component(_dir "${_f}" DIRECTORY)
  set(_own)
  set(_other)
  foreach(_l IN LISTS _lines)
    if(NOT _l MATCHES "include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(_h "${CMAKE_MATCH_2}")
    if(CMAKE_MATCH_1 STREQUAL "\"" AND EXISTS "${SRC}/${_h}" AND NOT IS_DIRECTORY "${SRC}/${_h}")
      list(APPEND _own "${_h}")
    elseif(CMAKE_MATCH_1 STREQUAL "\"" AND _dir AND EXISTS "${SRC}/${_dir}/${_h}")
      list(APPEND _own "${_dir}/${_h}")
    else()
      list(APPEND _other "${_h}")
    endif()
  endforeach()
  set("OWN_${_f}" "${_own}")
  set("OTHER_${_f}" "${_other}")
endforeach()

set(_faults)
foreach(_f IN LISTS _files)
  if(_f MATCHES "^platform/")
    continue()
  endif()
  set(_forbidden "${_media_regex}")
  if(NOT _f MATCHES "^tools/")
    set(_forbidden "${_media_regex}|${_system_regex}")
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
  message(FATAL_ERROR "Only platform/ may include the headers of X11, PulseAudio, FFmpeg and the other "
                      "system libraries its adapters wrap; move the code into an adapter of platform/:\n  ${_text}")
endif()
if(STAMP)
  file(WRITE "${STAMP}" "layers checked\n")
endif()
