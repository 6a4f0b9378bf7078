# The product's sources, one list per layer, lowest first. A layer may include only the layers
# listed above it; the libraries built from these lists (CMakeLists.txt at the root) link the same
# way, so a reach upward fails to link. The fuzz build compiles the same lists.
set(_d ${CMAKE_CURRENT_LIST_DIR})

# The version is written once, in the root project(); this writes it into a header of the build.
# The commit and build type (--version) go into build_info.hpp, rewritten by the target
# sidecar_build_info at every build; the targets that compile app/options.cpp depend on it.
# SIDECAR_COMMIT, when set, stands in for the commit (a build outside a git checkout).
function(sidecar_generate_version_header version)
  set(SIDECAR_VERSION ${version})
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/base/version.hpp.in
                 ${CMAKE_BINARY_DIR}/generated/sidecar/base/version.hpp @ONLY)
  add_custom_target(sidecar_build_info
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_FUNCTION_LIST_DIR} -DCOMMIT=${SIDECAR_COMMIT}
            -DBUILD_TYPE=${CMAKE_BUILD_TYPE} -DOUT=${CMAKE_BINARY_DIR}/generated/sidecar/base/build_info.hpp
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/base/build_info.cmake
    BYPRODUCTS ${CMAKE_BINARY_DIR}/generated/sidecar/base/build_info.hpp
    VERBATIM)
endfunction()
set(SIDECAR_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)

# Errors, cancellation, text, JSON writing, logging, OS helpers, preferences and job parameters.
set(SIDECAR_BASE_SOURCES
    ${_d}/base/config.cpp
    ${_d}/base/context.cpp
    ${_d}/base/error.cpp
    ${_d}/base/footprint.cpp
    ${_d}/base/json_write.cpp
    ${_d}/base/logger.cpp
    ${_d}/base/os.cpp
    ${_d}/base/params.cpp
    ${_d}/base/preferences.cpp
    ${_d}/base/scrub.cpp
    ${_d}/base/text.cpp)

# Outgoing HTTP: URLs, the libcurl loader, the client and its transfer engine, downloads.
set(SIDECAR_HTTP_SOURCES
    ${_d}/http/curl_loader.cpp
    ${_d}/http/download.cpp
    ${_d}/http/http_client.cpp
    ${_d}/http/http_engine.cpp
    ${_d}/http/url.cpp
    ${_d}/http/boost_url.cpp)

# The protocol's one record and its JSON codec: what the providers report progress with and the
# WebSocket side sends and receives.
set(SIDECAR_PROTOCOL_SOURCES
    ${_d}/protocol/ws_msg.cpp)

# The three outside services, their shared pieces, and the table of providers.
set(SIDECAR_PROVIDERS_SOURCES
    ${_d}/providers/images.cpp
    ${_d}/providers/polling.cpp
    ${_d}/providers/provider.cpp
    ${_d}/providers/rate_limit.cpp
    ${_d}/providers/registry.cpp
    ${_d}/providers/freepik/freepik_client.cpp
    ${_d}/providers/freepik/freepik_magnific.cpp
    ${_d}/providers/freepik/freepik_mystic.cpp
    ${_d}/providers/freepik/freepik_settle.cpp
    ${_d}/providers/gemini/gemini_client.cpp
    ${_d}/providers/gemini/gemini_image.cpp
    ${_d}/providers/gemini/gemini_text.cpp
    ${_d}/providers/replicate/replicate_client.cpp
    ${_d}/providers/replicate/replicate_progress.cpp
    ${_d}/providers/replicate/replicate_record.cpp
    ${_d}/providers/replicate/replicate_request.cpp
    ${_d}/providers/replicate/replicate_run.cpp
    ${_d}/providers/replicate/replicate_settle.cpp
    ${_d}/providers/task_journal.cpp
    ${_d}/providers/task_settle.cpp)

# The owner of jobs: runs each on a thread of its own, within a bound, and their remote cancels.
set(SIDECAR_JOBS_SOURCES
    ${_d}/jobs/job_runner.cpp)

# The WebSocket server, its client sessions, the hub of clients and the message handler.
set(SIDECAR_WS_SOURCES
    ${_d}/ws/asio_impl.cpp
    ${_d}/ws/frame_batch.cpp
    ${_d}/ws/guarded_socket.cpp
    ${_d}/ws/server.cpp
    ${_d}/ws/ws_client.cpp
    ${_d}/ws/ws_dispatch.cpp
    ${_d}/ws/ws_hub.cpp
    ${_d}/ws/ws_upgrade.cpp)

# Start-up, shutdown, watchdogs and command-line options; the entry point is app/main.cpp.
set(SIDECAR_APP_SOURCES
    ${_d}/app/lifecycle.cpp
    ${_d}/app/lifecycle_watchdogs.cpp
    ${_d}/app/options.cpp)
set(SIDECAR_MAIN_SOURCE ${_d}/app/main.cpp)

set(SIDECAR_ALL_SOURCES ${SIDECAR_BASE_SOURCES} ${SIDECAR_HTTP_SOURCES} ${SIDECAR_PROTOCOL_SOURCES}
    ${SIDECAR_PROVIDERS_SOURCES} ${SIDECAR_JOBS_SOURCES} ${SIDECAR_WS_SOURCES} ${SIDECAR_APP_SOURCES})
unset(_d)
