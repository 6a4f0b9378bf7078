# Release packages: `cmake --build <dir> --target package` makes, in <dir>,
#   orvane-sidecar-<version>-linux-<arch>.tar.gz and orvane-sidecar_<version>_<debarch>.deb  (the programs)
#   orvane-sidecar-<version>-linux-<arch>-debug.tar.gz and orvane-sidecar-dbgsym_<version>_<debarch>.deb
# The programs are stripped; their debug files, named by build id, are in the debug packages.
# scripts/package.sh is the release command (a fresh Release build, then the checks).

# The time every output states: the last commit's, unless the caller fixed it already.
set(SIDECAR_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(SIDECAR_SOURCE_DATE_EPOCH STREQUAL "")
  execute_process(COMMAND git -C "${CMAKE_SOURCE_DIR}" log -1 --format=%ct OUTPUT_VARIABLE SIDECAR_SOURCE_DATE_EPOCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(SIDECAR_SOURCE_DATE_EPOCH STREQUAL "")
  set(SIDECAR_SOURCE_DATE_EPOCH 0)
endif()

set(_doc share/doc/orvane-sidecar)
set(_gen ${CMAKE_BINARY_DIR}/package)

# The programs, stripped, and their debug files (file(INSTALL) adds DESTDIR itself).
find_program(SIDECAR_READELF NAMES readelf REQUIRED)
foreach(prog orvane-sidecar orvane-client)
  foreach(component runtime debug)
    if(component STREQUAL runtime)
      set(_out "set(SPLIT_BIN \"\${CMAKE_INSTALL_PREFIX}/bin/${prog}\")\nset(SPLIT_DEBUG_ROOT \"\")")
    else()
      set(_out "set(SPLIT_BIN \"\")\nset(SPLIT_DEBUG_ROOT \"\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id\")")
    endif()
    install(CODE "set(SPLIT_IN \"$<TARGET_FILE:${prog}>\")
set(SPLIT_WORK \"${_gen}/split/${prog}\")
${_out}
set(SPLIT_READELF \"${SIDECAR_READELF}\")
set(SPLIT_OBJCOPY \"${CMAKE_OBJCOPY}\")
set(SPLIT_STRIP \"${CMAKE_STRIP}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/split-debug.cmake\")" COMPONENT ${component})
  endforeach()
endforeach()

# The man pages, from each program's --help and --version (the sidecar prints its help on stderr).
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(_man_orvane-sidecar "a local WebSocket service running image and text generation jobs")
  set(_man_orvane-client "drive an orvane-sidecar from the command line")
  set(_pages "")
  foreach(prog orvane-sidecar orvane-client)
    add_custom_command(
      OUTPUT ${_gen}/man/${prog}.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen}/man
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${SIDECAR_SOURCE_DATE_EPOCH}
              ${HELP2MAN} --no-info --no-discard-stderr "--name=${_man_${prog}}"
              # the version alone: help2man would put the rest of --version (commit, build type)
              # at the end of the last section of the help
              --version-string=${PROJECT_VERSION} --output=${_gen}/man/${prog}.1
              $<TARGET_FILE:${prog}>
      COMMAND gzip -9nf ${_gen}/man/${prog}.1
      DEPENDS ${prog}
      VERBATIM)
    list(APPEND _pages ${_gen}/man/${prog}.1.gz)
  endforeach()
  add_custom_target(sidecar_man_pages ALL DEPENDS ${_pages})
  install(FILES ${_pages} DESTINATION share/man/man1 COMPONENT runtime)
else()
  message(WARNING "help2man not found: the packages will hold no man pages (scripts/install-deps.sh installs it)")
endif()

# The notice file: one file of each compiled-in library finds its Debian package.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a OUTPUT_VARIABLE _libstdcxx
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc.a OUTPUT_VARIABLE _libgcc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REAL_PATH "${_libstdcxx}" _libstdcxx)
file(REAL_PATH "${_libgcc}" _libgcc)
find_file(SIDECAR_CLI11_HEADER CLI/CLI.hpp REQUIRED)  # its imported target is client/'s own
set(SIDECAR_NOTICE_FILES
    "${Boost_INCLUDE_DIRS}/boost/version.hpp"   # Asio, Beast, JSON, URL and the header-only parts
    "${SIDECAR_CLI11_HEADER}"                  # orvane-client's command line
    "${ZLIB_INCLUDE_DIRS}/zlib.h"               # the demo's PNG pictures
    "${CURL_INCLUDE_DIRS}/curl/curl.h"          # libcurl's declarations (the library itself is loaded)
    "${_libstdcxx}" "${_libgcc}")               # the C++ runtime, linked statically into the sidecar
add_custom_command(
  OUTPUT ${_gen}/THIRD-PARTY-NOTICES
  COMMAND ${CMAKE_COMMAND} -DOUT=${_gen}/THIRD-PARTY-NOTICES
          "-DTITLE=Licences of the libraries compiled into orvane-sidecar and orvane-client ${PROJECT_VERSION}"
          "-DFILES=${SIDECAR_NOTICE_FILES}" -P ${CMAKE_CURRENT_LIST_DIR}/notice.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/notice.cmake
  VERBATIM)

# Debian wants copyright and changelog.gz in the documentation folder; the tarball has them too.
set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${SIDECAR_SOURCE_DATE_EPOCH})  # string(TIMESTAMP) reads it
string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")
set(SIDECAR_MAINTAINER "The orvane-sidecar developers <orvane-sidecar@users.noreply.invalid>")
file(READ ${CMAKE_SOURCE_DIR}/LICENSE _license)
file(WRITE ${_gen}/copyright.in
     "orvane-sidecar ${PROJECT_VERSION}\n\n${_license}\n"
     "The licences of the libraries compiled in are in /usr/share/doc/orvane-sidecar/THIRD-PARTY-NOTICES.\n")
file(WRITE ${_gen}/changelog.in
     "orvane-sidecar (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}; see the project's history for the changes.\n\n"
     " -- ${SIDECAR_MAINTAINER}  ${_changelog_date}\n")
configure_file(${_gen}/copyright.in ${_gen}/copyright COPYONLY)
add_custom_command(
  OUTPUT ${_gen}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${_gen}/changelog.in ${_gen}/changelog
  COMMAND gzip -9nf ${_gen}/changelog
  DEPENDS ${_gen}/changelog.in
  VERBATIM)
add_custom_target(sidecar_package_docs ALL DEPENDS ${_gen}/THIRD-PARTY-NOTICES ${_gen}/changelog.gz)
install(FILES README.md LICENSE docs/protocol.schema.json ${_gen}/THIRD-PARTY-NOTICES ${_gen}/copyright
              ${_gen}/changelog.gz
        DESTINATION ${_doc} COMPONENT runtime)
install(FILES ${_gen}/copyright ${_gen}/changelog.gz DESTINATION ${_doc}-dbgsym COMPONENT debug)

# CPack.
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" _platform)
set(CPACK_PACKAGE_NAME orvane-sidecar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The orvane-sidecar developers")
set(CPACK_PACKAGE_CONTACT "${SIDECAR_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local service running AI image and text generation jobs")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_COMPONENTS_ALL runtime debug)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_FILE_NAME "orvane-sidecar-${PROJECT_VERSION}-${_platform}")
# The tarballs unpack into orvane-sidecar-<version>-linux-<arch>/; the .deb files into / (cpack-generator.cmake).
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-generator.cmake)
set(CPACK_ARCHIVE_RUNTIME_FILE_NAME "orvane-sidecar-${PROJECT_VERSION}-${_platform}")
set(CPACK_ARCHIVE_DEBUG_FILE_NAME "orvane-sidecar-${PROJECT_VERSION}-${_platform}-debug")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME orvane-sidecar)
set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME orvane-sidecar-dbgsym)
set(CPACK_DEBIAN_RUNTIME_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DEBUG_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SIDECAR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: what dpkg-shlibdeps reads from the programs (libc6 at the version of the newest symbol
# they use; the client's libstdc++6, libgcc-s1, zlib1g).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# libcurl is opened on first outside request, not at start: without it the sidecar still serves and
# reports the failure per job, so it is recommended, not required. Its minimum version is the one the
# loader refuses to go below (kMinCurlVersion, 0xXXYYZZ), read from the source so the two cannot drift.
file(STRINGS ${CMAKE_SOURCE_DIR}/sidecar/http/curl_loader.hpp _min_curl REGEX "kMinCurlVersion = 0x[0-9a-fA-F]+")
if(NOT _min_curl MATCHES "0x([0-9a-fA-F][0-9a-fA-F])([0-9a-fA-F][0-9a-fA-F])([0-9a-fA-F][0-9a-fA-F])[^0-9a-fA-F]")
  message(FATAL_ERROR "no kMinCurlVersion in sidecar/http/curl_loader.hpp")
endif()
math(EXPR _curl_major "0x${CMAKE_MATCH_1}")
math(EXPR _curl_minor "0x${CMAKE_MATCH_2}")
math(EXPR _curl_patch "0x${CMAKE_MATCH_3}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libcurl4 (>= ${_curl_major}.${_curl_minor}.${_curl_patch})")
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "orvane-sidecar (= ${PROJECT_VERSION})")
# The summary line is CPACK_PACKAGE_DESCRIPTION_SUMMARY's; these are the lines under it.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "orvane-sidecar is started by a desktop application beside itself. It listens\n"
    "on 127.0.0.1, prints the port it chose and runs generate jobs (Replicate,\n"
    "Freepik, Google Gemini) for the application over a JSON WebSocket.\n"
    "orvane-client drives it from the command line and shows it offline on local\n"
    "fake services (demo).")
set(CPACK_DEBIAN_DEBUG_DESCRIPTION
    "The debug information of orvane-sidecar and orvane-client, by build id.")
string(REPLACE ";" "" CPACK_DEBIAN_RUNTIME_DESCRIPTION "${CPACK_DEBIAN_RUNTIME_DESCRIPTION}")
string(REPLACE ";" "" CPACK_DEBIAN_DEBUG_DESCRIPTION "${CPACK_DEBIAN_DEBUG_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Reproducible archives: every staged file dated at the commit (cmake/cpack-dates.cmake).
set(CPACK_SIDECAR_SOURCE_DATE_EPOCH ${SIDECAR_SOURCE_DATE_EPOCH})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack-dates.cmake)
include(CPack)
