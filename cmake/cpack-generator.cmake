# Read by CPack once per generator.
# A .deb holds paths from the root, never a top-level folder.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
# CPack dates the archives' own headers (gzip, ar) by SOURCE_DATE_EPOCH when it is set: the
# commit's time, also when `cpack` or the package target is run by hand.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_SIDECAR_SOURCE_DATE_EPOCH}")
endif()
