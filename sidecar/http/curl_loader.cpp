// libcurl, loaded when the first outside request needs it.
//
// Linking libcurl directly maps it and its thirty-odd dependencies (TLS, Kerberos, LDAP...) into the
// process at exec: about 8 MiB of resident memory and tens of milliseconds before the port line,
// for a process that may never make a request. These definitions stand in for the libcurl functions
// the HTTP client calls; the first call opens libcurl.so.4 and each forwards to the real function
// through one table, which tests may replace (CurlApiOverride).
#include "sidecar/http/curl_loader.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <vector>

#include "sidecar/base/text.hpp"

namespace sidecar {

namespace {

struct CurlState {
  Result<CurlApi> api;
};

CurlState* loadDefault() {
  // Never freed: stand-ins may run on threads abandoned at process exit.
  static CurlState* state = new CurlState{LoadCurl(kCurlLibrary)};
  return state;
}

// The table in force; null until the first call loads the default one.
std::atomic<const CurlState*> current{nullptr};

const CurlState& state() {
  const CurlState* s = current.load(std::memory_order_acquire);
  if (s != nullptr) return *s;
  const CurlState* loaded = loadDefault();
  const CurlState* expected = nullptr;
  // An override installed meanwhile wins.
  if (!current.compare_exchange_strong(expected, loaded, std::memory_order_acq_rel)) return *expected;
  return *loaded;
}

const CurlApi* api() {
  const CurlState& s = state();
  return s.api ? &*s.api : nullptr;
}

std::string versionText(unsigned num) { return StrCat((num >> 16) & 0xff, ".", (num >> 8) & 0xff, ".", num & 0xff); }

}  // namespace

Result<CurlApi> CheckCurlVersion(const CurlApi& table, std::string_view library) {
  const curl_version_info_data* info = table.version_info(CURLVERSION_NOW);
  if (info == nullptr) return Fail(StrCat("cannot use ", library, ": it does not tell its version"));
  if (info->version_num < kMinCurlVersion) {
    return Fail(StrCat("cannot use ", library, ": version ",
                       info->version != nullptr ? info->version : versionText(info->version_num), " found, ",
                       versionText(kMinCurlVersion), " or later needed"));
  }
  return table;
}

Result<CurlApi> LoadCurl(const char* library) {
  void* lib = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps its text per thread
    return Fail(StrCat("cannot load ", library, ": ", why != nullptr ? why : "unknown error"));
  }
  CurlApi table;
  std::string missing;
  auto resolve = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    if (fn == nullptr && missing.empty()) missing = name;
  };
  resolve(table.global_init, "curl_global_init");
  resolve(table.easy_init, "curl_easy_init");
  resolve(table.easy_cleanup, "curl_easy_cleanup");
  resolve(table.easy_reset, "curl_easy_reset");
  resolve(table.easy_setopt, "curl_easy_setopt");
  resolve(table.easy_getinfo, "curl_easy_getinfo");
  resolve(table.easy_strerror, "curl_easy_strerror");
  resolve(table.easy_pause, "curl_easy_pause");
  resolve(table.multi_init, "curl_multi_init");
  resolve(table.multi_cleanup, "curl_multi_cleanup");
  resolve(table.multi_add_handle, "curl_multi_add_handle");
  resolve(table.multi_remove_handle, "curl_multi_remove_handle");
  resolve(table.multi_perform, "curl_multi_perform");
  resolve(table.multi_poll, "curl_multi_poll");
  resolve(table.multi_wakeup, "curl_multi_wakeup");
  resolve(table.multi_info_read, "curl_multi_info_read");
  resolve(table.multi_strerror, "curl_multi_strerror");
  resolve(table.multi_setopt, "curl_multi_setopt");
  resolve(table.slist_append, "curl_slist_append");
  resolve(table.slist_free_all, "curl_slist_free_all");
  resolve(table.version_info, "curl_version_info");
  resolve(table.getdate, "curl_getdate");
  if (!missing.empty()) {
    // The library stays open: a half-loaded library is not worth the risk of unloading.
    return Fail(StrCat("cannot use ", library, ": it has no ", missing));
  }
  return CheckCurlVersion(table, library);
}

Status CurlStatus() {
  const CurlState& s = state();
  if (!s.api) return std::unexpected(s.api.error());
  return {};
}

CURLcode ForwardSetopt(decltype(&::curl_easy_setopt) real, CURL* h, CURLoption opt, va_list ap) {
  if (real == nullptr) return CURLE_FAILED_INIT;
  const long type = (static_cast<long>(opt) / 10000) * 10000;
  if (type == CURLOPTTYPE_LONG) return real(h, opt, va_arg(ap, long));
  if (type == CURLOPTTYPE_OFF_T) return real(h, opt, va_arg(ap, curl_off_t));
  return real(h, opt, va_arg(ap, void*));
}

struct CurlApiOverride::Saved {
  CurlState state;
  const CurlState* before = nullptr;
};

CurlApiOverride::CurlApiOverride(Result<CurlApi> table) : saved(std::make_unique<Saved>()) {
  saved->state.api = std::move(table);
  saved->before = &state();
  current.store(&saved->state, std::memory_order_release);
}

CurlApiOverride::~CurlApiOverride() {
  current.store(saved->before, std::memory_order_release);
  // The transfer thread may still be inside a call through this table (it read the pointer just
  // before the store): the table is kept, reachable, for the rest of the process. Tests only.
  // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): tests only; out of memory ends the run anyway
  static auto* retired = new std::vector<std::unique_ptr<Saved>>;
  static std::mutex retiredMu;
  std::lock_guard lock(retiredMu);
  retired->push_back(std::move(saved));
}

const CurlApi& CurlApiOverride::Real() {
  static const CurlApi empty;
  const CurlState* s = loadDefault();
  return s->api ? *s->api : empty;
}

}  // namespace sidecar

namespace {

using sidecar::api;

const char* loadFailureText() { return "libcurl could not be loaded"; }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto* a = api();
  return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto* a = api();
  return a ? a->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  if (const auto* a = api()) a->easy_cleanup(h);
}

void curl_easy_reset(CURL* h) {
  if (const auto* a = api()) a->easy_reset(h);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  const auto* a = api();
  va_list ap;
  va_start(ap, opt);  // NOLINT(clang-diagnostic-varargs): libcurl declares this signature; an enum passes as int
  CURLcode rc = sidecar::ForwardSetopt(a ? a->easy_setopt : nullptr, h, opt, ap);
  va_end(ap);
  return rc;
}

// Every getinfo item is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const auto* a = api();
  if (!a) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);  // NOLINT(clang-diagnostic-varargs): libcurl declares this signature; an enum passes as int
  void* out = va_arg(ap, void*);
  va_end(ap);
  return a->easy_getinfo(h, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto* a = api();
  return a ? a->easy_strerror(code) : loadFailureText();
}

CURLcode curl_easy_pause(CURL* h, int bitmask) {
  const auto* a = api();
  return a ? a->easy_pause(h, bitmask) : CURLE_FAILED_INIT;
}

CURLM* curl_multi_init() {
  const auto* a = api();
  return a ? a->multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  const auto* a = api();
  return a ? a->multi_cleanup(m) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  const auto* a = api();
  return a ? a->multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  const auto* a = api();
  return a ? a->multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  const auto* a = api();
  return a ? a->multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int extraNr, int timeoutMs, int* ret) {
  const auto* a = api();
  return a ? a->multi_poll(m, extra, extraNr, timeoutMs, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  const auto* a = api();
  return a ? a->multi_wakeup(m) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  const auto* a = api();
  return a ? a->multi_info_read(m, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  const auto* a = api();
  return a ? a->multi_strerror(code) : loadFailureText();
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption opt, ...) {
  const auto* a = api();
  if (!a) return CURLM_INTERNAL_ERROR;
  va_list ap;
  va_start(ap, opt);  // NOLINT(clang-diagnostic-varargs): libcurl declares this signature; an enum passes as int
  const long type = (static_cast<long>(opt) / 10000) * 10000;
  CURLMcode rc;
  if (type == CURLOPTTYPE_LONG) {  // NOLINT(bugprone-branch-clone): curl_off_t is long here, not everywhere
    rc = a->multi_setopt(m, opt, va_arg(ap, long));
  } else if (type == CURLOPTTYPE_OFF_T) {
    rc = a->multi_setopt(m, opt, va_arg(ap, curl_off_t));
  } else {
    rc = a->multi_setopt(m, opt, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  const auto* a = api();
  return a ? a->slist_append(list, s) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (const auto* a = api()) a->slist_free_all(list);
}

curl_version_info_data* curl_version_info(CURLversion v) {
  const auto* a = api();
  return a ? a->version_info(v) : nullptr;
}

time_t curl_getdate(const char* p, const time_t* unused) {
  const auto* a = api();
  return a ? a->getdate(p, unused) : -1;
}

}  // extern "C"
