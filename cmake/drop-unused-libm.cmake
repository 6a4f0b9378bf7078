# Takes libm.so.6 out of PROGRAM's needed libraries when PROGRAM imports none of its symbols.
#   cmake -DPROGRAM=<file> -DPATCHELF=<patchelf> -P drop-unused-libm.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${PATCHELF} --print-needed ${PROGRAM} OUTPUT_VARIABLE needed COMMAND_ERROR_IS_FATAL ANY)
if(NOT needed MATCHES "libm\\.so\\.6")
  return()
endif()
execute_process(COMMAND nm -D --undefined-only ${PROGRAM} OUTPUT_VARIABLE imported COMMAND_ERROR_IS_FATAL ANY)
# A name the C library also exports (frexp, ldexp, ...) is bound there and does not need libm.
foreach(lib m c)
  find_file(LIB_${lib} lib${lib}.so.6 PATHS /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu NO_DEFAULT_PATH
            NO_CACHE REQUIRED)
  execute_process(COMMAND nm -D --defined-only ${LIB_${lib}} OUTPUT_VARIABLE provided COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_.]*@" provided_by_${lib} "${provided}")
endforeach()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_.]*@" imported_names "${imported}")
foreach(name IN LISTS imported_names)
  if(name IN_LIST provided_by_m AND NOT name IN_LIST provided_by_c)
    message(FATAL_ERROR "${PROGRAM} calls ${name}GLIBC_... of libm: the maths library must stay")
  endif()
endforeach()
execute_process(COMMAND ${PATCHELF} --remove-needed libm.so.6 ${PROGRAM} COMMAND_ERROR_IS_FATAL ANY)
