# Splits one linked program into a stripped program and its debug file, named after its build id the
# way debuggers look for it (.build-id/ab/cdef....debug). Included by install() code (packaging.cmake):
#   SPLIT_IN          the program as linked (with its debug information)
#   SPLIT_WORK        a folder of the build tree for the intermediate files
#   SPLIT_BIN         where the stripped program goes (runtime component), or empty
#   SPLIT_DEBUG_ROOT  where the .build-id tree goes (debug component), or empty
#   SPLIT_READELF, SPLIT_OBJCOPY, SPLIT_STRIP  the binutils programs
# Both components make the same debug file: the stripped program's debug link holds its checksum.
execute_process(COMMAND "${SPLIT_READELF}" -n "${SPLIT_IN}" OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f]+)")
  message(FATAL_ERROR "${SPLIT_IN} has no build id")
endif()
string(SUBSTRING "${CMAKE_MATCH_1}" 0 2 id_dir)
string(SUBSTRING "${CMAKE_MATCH_1}" 2 -1 id_rest)
set(debug_file "${SPLIT_WORK}/${id_rest}.debug")
file(MAKE_DIRECTORY "${SPLIT_WORK}")
execute_process(COMMAND "${SPLIT_OBJCOPY}" --only-keep-debug --compress-debug-sections=zlib "${SPLIT_IN}" "${debug_file}"
                COMMAND_ERROR_IS_FATAL ANY)
if(SPLIT_BIN)
  get_filename_component(name "${SPLIT_BIN}" NAME)
  set(stripped "${SPLIT_WORK}/${name}")
  # What dh_strip does to a program: no symbols, no compiler banner.
  execute_process(COMMAND "${SPLIT_STRIP}" --remove-section=.comment --remove-section=.note -o "${stripped}" "${SPLIT_IN}"
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${SPLIT_OBJCOPY}" "--add-gnu-debuglink=${id_rest}.debug" "${stripped}"
                  WORKING_DIRECTORY "${SPLIT_WORK}" COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS "Installing: ${SPLIT_BIN} (stripped)")
  get_filename_component(bin_dir "${SPLIT_BIN}" DIRECTORY)
  file(INSTALL "${stripped}" DESTINATION "${bin_dir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
if(SPLIT_DEBUG_ROOT)
  file(INSTALL "${debug_file}" DESTINATION "${SPLIT_DEBUG_ROOT}/${id_dir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
