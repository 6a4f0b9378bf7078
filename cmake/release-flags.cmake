# The flags of a build that is shipped: Debian's hardening, debug information (kept apart by the
# packages, cmake/packaging.cmake) and no build paths in the outputs. On by default in a Release build
# without a sanitizer (the build scripts/package.sh makes), off otherwise: the developers'
# RelWithDebInfo builds keep absolute source paths for their debuggers.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND SIDECAR_SANITIZE STREQUAL "")
  set(_sidecar_release_default ON)
else()
  set(_sidecar_release_default OFF)
endif()
option(SIDECAR_RELEASE_FLAGS "Hardening, debug information and reproducible paths of a shipped build"
       ${_sidecar_release_default})

if(SIDECAR_RELEASE_FLAGS)
  # What dpkg-buildflags gives Debian's own packages, with bindnow (full RELRO). -U first: a
  # _FORTIFY_SOURCE given elsewhere would otherwise be redefined with a warning.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fcf-protection
                      -Wformat -Werror=format-security)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_link_options(-Wl,-z,relro,-z,now)
  # Full debug information; the packages strip the programs and ship it in the debug packages.
  add_compile_options(-g)
  # No absolute build paths in the outputs (__FILE__, debug information): the checkout reads ".",
  # the build folder "build". Ninja names sources relative to a build folder inside the checkout,
  # so two builds match when their build folders sit at the same place in their checkouts.
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
  # No precompiled headers: g++ loads a .gch as a memory image that holds its folder's paths, and the
  # layout it leaves changes the debug information of the units that use it (location lists), so
  # the same commit built in two folders gave two different programs.
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
endif()
# The build id names the separate debug file; g++ on Debian adds one anyway.
add_link_options(-Wl,--build-id=sha1)
