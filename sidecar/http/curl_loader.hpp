// The table of libcurl functions behind the stand-ins of curl_loader.cpp.
//
// libcurl is opened on the first call of any of its functions. A library that cannot be opened,
// lacks a function or is older than kMinCurlVersion is not used at all: every stand-in then fails
// as libcurl would, and CurlStatus() says once, in words, why.
#pragma once

#include <curl/curl.h>

#include <cstdarg>
#include <memory>
#include <string>

#include "sidecar/base/error.hpp"

namespace sidecar {

// CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR, which keep exchanges to http and https,
// came with 7.85.0.
inline constexpr unsigned kMinCurlVersion = 0x075500;
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_getdate) getdate = nullptr;
};

// Opens `library` and resolves every function; the error names the library and the reason (the
// loader's message, the missing function, or the version found and the one needed).
Result<CurlApi> LoadCurl(const char* library);

// The version check of LoadCurl on a resolved table.
Result<CurlApi> CheckCurlVersion(const CurlApi& api, std::string_view library);

// Whether libcurl could be loaded (loading it now if not yet tried); the error as LoadCurl gives it.
Status CurlStatus();

// Hands a setopt call on to `real`: setopt takes one argument whose type the option number tells
// (long, curl_off_t, or a pointer to data, a function or a blob).
CURLcode ForwardSetopt(decltype(&::curl_easy_setopt) real, CURL* h, CURLoption opt, va_list ap);

// Test-only: every stand-in uses `table` (a table made by LoadCurl or CheckCurlVersion, or a real
// one with some functions replaced) until the guard goes. Install one at a time, while no exchange
// runs.
class CurlApiOverride {
 public:
  explicit CurlApiOverride(Result<CurlApi> table);
  ~CurlApiOverride();
  CurlApiOverride(const CurlApiOverride&) = delete;
  CurlApiOverride& operator=(const CurlApiOverride&) = delete;

  // The table in force before this guard (the real library's).
  static const CurlApi& Real();

 private:
  struct Saved;
  std::unique_ptr<Saved> saved;
};

}  // namespace sidecar
