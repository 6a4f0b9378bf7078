// libcurl, loaded when the first outside request needs it.
//
// Linking libcurl directly maps it and its thirty-odd dependencies (TLS, Kerberos, LDAP...) into the
// process at exec: about 8 MiB of resident memory and tens of milliseconds before the port line,
// for a process that may never make a request. These definitions stand in for the libcurl functions
// the HTTP client calls; the first call opens libcurl.so.4 and each forwards to the real function.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

void* library() {
  static void* handle = [] { return ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL); }();
  return handle;
}

template <class Fn>
Fn resolve(const char* name) {
  void* lib = library();
  return lib ? reinterpret_cast<Fn>(::dlsym(lib, name)) : nullptr;
}

#define SIDECAR_CURL_FN(name) \
  static const auto real = resolve<decltype(&::name)>(#name)

// setopt takes one argument whose type the option number tells: long, curl_off_t, or a pointer
// (data, function or blob).
template <class Handle, class Option, class Code>
Code forwardSetopt(Code (*real)(Handle*, Option, ...), Handle* h, Option opt, va_list ap, Code failure) {
  if (!real) return failure;
  const long type = (static_cast<long>(opt) / 10000) * 10000;
  if (type == CURLOPTTYPE_LONG) return real(h, opt, va_arg(ap, long));
  if (type == CURLOPTTYPE_OFF_T) return real(h, opt, va_arg(ap, curl_off_t));
  return real(h, opt, va_arg(ap, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  SIDECAR_CURL_FN(curl_global_init);
  return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  SIDECAR_CURL_FN(curl_easy_init);
  return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  SIDECAR_CURL_FN(curl_easy_cleanup);
  if (real) real(h);
}

void curl_easy_reset(CURL* h) {
  SIDECAR_CURL_FN(curl_easy_reset);
  if (real) real(h);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  SIDECAR_CURL_FN(curl_easy_setopt);
  va_list ap;
  va_start(ap, opt);
  CURLcode rc = forwardSetopt(real, h, opt, ap, CURLE_FAILED_INIT);
  va_end(ap);
  return rc;
}

// Every getinfo item is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  SIDECAR_CURL_FN(curl_easy_getinfo);
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return real(h, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  SIDECAR_CURL_FN(curl_easy_strerror);
  return real ? real(code) : "libcurl.so.4 could not be loaded";
}

CURLM* curl_multi_init() {
  SIDECAR_CURL_FN(curl_multi_init);
  return real ? real() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  SIDECAR_CURL_FN(curl_multi_cleanup);
  return real ? real(m) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  SIDECAR_CURL_FN(curl_multi_add_handle);
  return real ? real(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  SIDECAR_CURL_FN(curl_multi_remove_handle);
  return real ? real(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  SIDECAR_CURL_FN(curl_multi_perform);
  return real ? real(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int extraNr, int timeoutMs, int* ret) {
  SIDECAR_CURL_FN(curl_multi_poll);
  return real ? real(m, extra, extraNr, timeoutMs, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  SIDECAR_CURL_FN(curl_multi_wakeup);
  return real ? real(m) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  SIDECAR_CURL_FN(curl_multi_info_read);
  return real ? real(m, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  SIDECAR_CURL_FN(curl_multi_strerror);
  return real ? real(code) : "libcurl.so.4 could not be loaded";
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption opt, ...) {
  SIDECAR_CURL_FN(curl_multi_setopt);
  va_list ap;
  va_start(ap, opt);
  CURLMcode rc = forwardSetopt(real, m, opt, ap, CURLM_INTERNAL_ERROR);
  va_end(ap);
  return rc;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  SIDECAR_CURL_FN(curl_slist_append);
  return real ? real(list, s) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  SIDECAR_CURL_FN(curl_slist_free_all);
  if (real) real(list);
}

curl_version_info_data* curl_version_info(CURLversion v) {
  SIDECAR_CURL_FN(curl_version_info);
  return real ? real(v) : nullptr;
}

}  // extern "C"
