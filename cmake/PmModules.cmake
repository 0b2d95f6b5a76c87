# One static library per subsystem folder. Sources are every .cpp below the
# folder, so adding a file needs no edit here.
function(pm_add_module NAME DIR)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       ${DIR}/*.cpp ${DIR}/*.h ${DIR}/*.qrc)
  add_library(${NAME} STATIC ${_srcs})
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${NAME} PUBLIC ${M_DEPS})
endfunction()
