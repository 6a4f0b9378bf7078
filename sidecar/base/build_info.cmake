# Writes build_info.hpp: the commit checked out now and the build type. Run at every build (the commit
# changes without CMake knowing); configure_file leaves the header untouched when nothing changed, so
# nothing recompiles then.
#   cmake -DSOURCE_DIR=<checkout> -DOUT=<header> -DBUILD_TYPE=<type> [-DCOMMIT=<id>] -P build_info.cmake
cmake_minimum_required(VERSION 3.25)
set(SIDECAR_COMMIT "${COMMIT}")
if(SIDECAR_COMMIT STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE SIDECAR_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      set(SIDECAR_COMMIT "")
    endif()
  endif()
endif()
if(SIDECAR_COMMIT STREQUAL "")
  set(SIDECAR_COMMIT unknown)
endif()
set(SIDECAR_BUILD_TYPE "${BUILD_TYPE}")
if(SIDECAR_BUILD_TYPE STREQUAL "")
  set(SIDECAR_BUILD_TYPE unknown)
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_info.hpp.in" "${OUT}" @ONLY)
