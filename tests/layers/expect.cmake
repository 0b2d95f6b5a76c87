# cmake -DCHECK=<PmCheckLayers.cmake> -DFIXTURE=<folder> -DCASE=<case> -DQT_WIDGETS_DIR=<folder> -P expect.cmake
#
# Runs the layer check on the fixture's tree and holds its report against the
# faults it must name (each a line of the report) and those it must not.
# CASE "system": the system headers by folder; "side-doors": our headers
# through angle brackets or ".."; "upward": a module linking one declared
# after it (the fixture's second table); "macro": an include naming a macro;
# "shared": X::shared() outside the root and the allow-list; "widgets": Qt
# Widgets linked or included by a module that does not draw; "import": an
# #import; "endings": sources of other endings than .h, .cpp and .inc.
set(_table ${FIXTURE}/table.cmake)
if(CASE STREQUAL "system")
  set(_must
      "src/side/side.cpp (side) includes \"high/high.h\" of high, which side does not link"
      "src/side/player.cpp includes <libavformat/avformat.h> through src/media/engine.h"
      "src/side/player.cpp includes <pulse/pulseaudio.h> through src/media/engine.h"
      "src/media/engine.h includes <X11/Xlib.h> through src/platform/port.h")
  set(_must_not
      # media/ may include FFmpeg, PulseAudio and PipeWire; platform/ anything.
      "src/media/engine.h includes <libavformat/avformat.h>"
      "src/media/engine.h includes <pulse/pulseaudio.h>"
      "src/media/grab.cpp includes"
      "src/platform/port.h includes"
      "src/side/side.cpp (side) includes \"low/low.h\"")
elseif(CASE STREQUAL "side-doors")
  # side links low: only the way the header is named is wrong.
  set(_must
      "src/side/doors.cpp includes <low/low.h> in angle brackets: our own headers are included in quotes"
      "src/side/doors.cpp includes \"../low/low.h\" through \"..\": name our headers by their path from src/")
  set(_must_not
      "src/side/side.cpp (side) includes \"low/low.h\""
      "includes <libavformat/avformat.h> in angle brackets"
      "includes <pipewire/pipewire.h> in angle brackets"
      "declares after it")
elseif(CASE STREQUAL "import")
  set(_must
      "src/side/imports.cpp imports \"high/high.h\": #import is not C++, #include the header"
      "src/side/imports.cpp (side) includes \"high/high.h\" of high, which side does not link")
  set(_must_not "src/side/side.cpp imports" "src/side/doors.cpp imports")
elseif(CASE STREQUAL "endings")
  set(_must
      "src/side/side.hpp ends in .hpp: our sources end in .h, .cpp or .inc"
      "src/side/hidden.cpp includes \"side/side.hpp\", a header not ending in .h or .inc"
      "src/side/hidden.cpp includes \"odd.hdr\", a header not ending in .h or .inc"
      "src/side/hidden.cpp includes <libavformat/avformat.h> through src/side/side.hpp"
      "src/side/side.hpp (side) includes <QWidget> of Qt Widgets, but side does not draw"
      "src/side/hidden.cpp includes <X11/Xlib.h> through src/side/odd.hdr")
  set(_must_not
      # The endings the check reads, and a file of ours that is no source.
      "src/side/side.cpp ends in" "src/low/low.h ends in" "table.cmake ends in" "shared_allowed.txt"
      "\"low/low.h\", a header not ending")
elseif(CASE STREQUAL "upward")
  set(_table ${FIXTURE}/upward_table.cmake)
  set(_must "low links high, which src/CMakeLists.txt declares after it")
  set(_must_not "high links low" "side links" "media links platform")
elseif(CASE STREQUAL "macro")
  set(_must "src/side/macro.cpp includes ENGINE_HEADER, a macro: name the header itself")
  set(_must_not "src/side/side.cpp includes" "src/main.cpp includes" "a macro: name the header itself\n  src/side/widgets")
elseif(CASE STREQUAL "shared")
  set(_must
      "src/side/singleton.cpp calls or defines X::shared(): only the composition root (main.cpp) reaches a shared instance"
      "src/low/low.h declares a static shared()")
  set(_must_not
      # The root, a source the allow-list names, and a comment.
      "src/main.cpp calls" "src/side/legacy.cpp" "src/high/high.h")
elseif(CASE STREQUAL "widgets")
  set(_must
      "tray links Qt6::Widgets, but it does not draw: only the modules that draw link Qt Widgets"
      "tray links view, which draws, but it does not draw itself"
      "src/side/widgets.cpp (side) includes <QWidget> of Qt Widgets, but side does not draw"
      "src/side/widgets.cpp (side) includes <QtWidgets/QMessageBox> of Qt Widgets, but side does not draw"
      "src/side/widgets.cpp (side) declares class QMenu of Qt Widgets, but side does not draw")
  set(_must_not
      # Qt Gui's headers and classes, and the module that draws.
      "<QImage>" "<qaction.h>" "class QWindow" "src/view/" "tray links Qt6::Gui" "side links Qt6::")
else()
  message(FATAL_ERROR "expect.cmake: CASE must be system, side-doors, import, endings, upward, macro, shared or widgets")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${FIXTURE} -DTABLE=${_table} -DQT_WIDGETS_DIR=${QT_WIDGETS_DIR} -P ${CHECK}
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
set(_report "${_out}${_err}")
set(_wrong)
if(_rc EQUAL 0)
  list(APPEND _wrong "the check passed")
endif()
foreach(_m IN LISTS _must)
  string(FIND "${_report}" "${_m}" _at)
  if(_at EQUAL -1)
    list(APPEND _wrong "missing: ${_m}")
  endif()
endforeach()
foreach(_m IN LISTS _must_not)
  string(FIND "${_report}" "${_m}" _at)
  if(NOT _at EQUAL -1)
    list(APPEND _wrong "named: ${_m}")
  endif()
endforeach()
if(_wrong)
  list(JOIN _wrong "\n  " _text)
  message(FATAL_ERROR "The layer check's report on the fixture is wrong:\n  ${_text}\nIts report:\n${_report}")
endif()
