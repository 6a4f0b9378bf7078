# Writes the notice file: the licence of every library compiled into the programs, each text as its
# Debian package ships it (/usr/share/doc/<package>/copyright). The packages are found from one file
# each library installs, so a newer Boost or GCC names itself.
#   cmake -DOUT=<file> -DTITLE=<first line> "-DFILES=<file>;<file>..." -P notice.cmake
cmake_minimum_required(VERSION 3.25)
set(text "${TITLE}\n")
set(seen "")
foreach(f IN LISTS FILES)
  execute_process(COMMAND dpkg-query -S "${f}" OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT owner MATCHES "^([^:, ]+)[:,]")
    message(FATAL_ERROR "no Debian package owns ${f}: the notice needs its licence")
  endif()
  set(pkg "${CMAKE_MATCH_1}")
  if(pkg IN_LIST seen)
    continue()
  endif()
  list(APPEND seen "${pkg}")
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" "${pkg}" OUTPUT_VARIABLE version COMMAND_ERROR_IS_FATAL ANY)
  set(copyright "/usr/share/doc/${pkg}/copyright")
  if(NOT EXISTS "${copyright}")
    message(FATAL_ERROR "${pkg} ships no ${copyright}")
  endif()
  file(READ "${copyright}" licence)
  string(APPEND text "\n================================================================================\n"
         "Package: ${pkg} ${version}\nFrom: ${copyright}\n"
         "--------------------------------------------------------------------------------\n" "${licence}\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
