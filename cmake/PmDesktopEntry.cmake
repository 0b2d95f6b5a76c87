# Run by `cmake --install` (and CPack): writes the launcher entry with the
# Exec of the prefix being installed into. PM_ENTRY_IN, PM_ENTRY_OUT and
# PM_BINDIR are set by the install rules (cmake/PmInstall.cmake).
if(IS_ABSOLUTE "${PM_BINDIR}")
  set(_bin "${PM_BINDIR}")
else()
  set(_bin "${CMAKE_INSTALL_PREFIX}/${PM_BINDIR}")
endif()
if(_bin STREQUAL "/usr/bin" OR _bin STREQUAL "/usr/local/bin")
  # On every PATH.
  set(_exec pelmarot)
elseif(_bin MATCHES "^[A-Za-z0-9/._+@,-]+$")
  set(_exec "${_bin}/pelmarot")
else()
  # Quoted, with \ " ` $ escaped twice as desktop entries ask (xdg-open
  # without GNOME or KDE cannot follow such a path; prefer a plain one).
  string(REGEX REPLACE "([\\\"`$])" "\\\\\\\\\\1" _escaped "${_bin}/pelmarot")
  set(_exec "\"${_escaped}\"")
endif()
file(READ "${PM_ENTRY_IN}" _entry)
string(REPLACE "__EXEC__" "${_exec}" _entry "${_entry}")
file(WRITE "${PM_ENTRY_OUT}" "${_entry}")
