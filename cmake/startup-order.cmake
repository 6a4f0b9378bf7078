# Places the code that a start, idling and a short WebSocket session run (cmake/startup-order.txt,
# written by scripts/startup-order.py) side by side at the head of the program's .text. The kernel
# maps file pages 64 KiB around each first touch, so that code spread over the whole .text made
# most of it resident; packed, a start touches a few windows. The list only moves sections: a name
# the linker does not find is skipped, so a stale list costs memory, never correctness.
#
# GNU ld 2.40 has no ordering option, so the link gets ld's own default script for these options
# (-pie -z relro -z now, the release flags) with the list as the first lines of .text. An added
# output section (INSERT) would be simpler, but tools that read only .text (valgrind) then lose
# the symbols of that code. With another linker (-fuse-ld=), the program is linked as before.
#   sidecar_startup_order(TARGET)
function(sidecar_startup_order target)
  set(list ${CMAKE_SOURCE_DIR}/cmake/startup-order.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-prog-name=ld OUTPUT_VARIABLE ld
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${ld} --version OUTPUT_VARIABLE version ERROR_QUIET)
  # ld prints its default script between two lines of '=' and then fails for want of input files.
  execute_process(COMMAND ${ld} --verbose -pie -z relro -z now OUTPUT_VARIABLE verbose ERROR_QUIET)
  string(REGEX MATCH "\n=+\n(.*)\n=+\n" script "${verbose}")
  set(script "${CMAKE_MATCH_1}")
  set(head "\n  .text           :\n  {\n")
  string(FIND "${script}" "${head}" at)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  if(NOT version MATCHES "^GNU ld" OR at EQUAL -1
     OR "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${type}}" MATCHES "-fuse-ld=")
    message(STATUS "Startup code order: not with this linker (${ld}), the default layout is kept")
    return()
  endif()
  file(STRINGS ${list} entries REGEX "^[^#]")
  list(JOIN entries "\n    " body)
  string(REPLACE "${head}" "${head}    ${body}\n" script "${script}")
  set(out ${CMAKE_BINARY_DIR}/startup-order.ld)
  file(CONFIGURE OUTPUT ${out} CONTENT "${script}\n" @ONLY)
  target_link_options(${target} PRIVATE -Wl,-T,${out})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${out})
endfunction()
