// libcurl's functions, resolved from the library loaded when first needed.
//
// The agent does not link libcurl: its dependencies (GnuTLS, p11-kit,
// Kerberos, LDAP, RTMP, SSH and more, about 3.5 MB resident with their
// set-up) would load and initialise at every start, while most agents make
// no outgoing HTTP request for a long time or ever. Every libcurl function
// the code calls is defined here under its own name and forwards to the
// library, which the first call loads (dlopen of the library's ABI name).
// The variadic ones are in curl_varargs.c.
// When the library cannot be loaded, CurlGlobalInit, which every user calls
// before anything else, returns why, and the functions return their
// failure values (a null handle, CURLE_FAILED_INIT ...).
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include "internal/base/dynlib.h"
#include "internal/nethttp/curl_global.h"

namespace quarnel::nethttp {
namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

// The functions of fixed arity: result, name, parameters, arguments, the
// result when the library is not loaded.
#define QUARNEL_CURL_FUNCTIONS(X)                                                                                  \
  X(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)                                          \
  X(CURL*, curl_easy_init, (void), (), nullptr)                                                                    \
  X(CURLcode, curl_easy_perform, (CURL * h), (h), CURLE_FAILED_INIT)                                               \
  X(void, curl_easy_cleanup, (CURL * h), (h), void())                                                              \
  X(void, curl_easy_reset, (CURL * h), (h), void())                                                                \
  X(const char*, curl_easy_strerror, (CURLcode code), (code), "libcurl is not loaded")                             \
  X(CURLcode, curl_easy_pause, (CURL * h, int bitmask), (h, bitmask), CURLE_FAILED_INIT)                           \
  X(curl_slist*, curl_slist_append, (curl_slist * list, const char* s), (list, s), nullptr)                        \
  X(void, curl_slist_free_all, (curl_slist * list), (list), void())                                                \
  X(void, curl_free, (void* p), (p), void())                                                                       \
  X(CURLU*, curl_url, (void), (), nullptr)                                                                         \
  X(void, curl_url_cleanup, (CURLU * u), (u), void())                                                              \
  X(CURLUcode, curl_url_get, (CURLU * u, CURLUPart what, char** part, unsigned int flags), (u, what, part, flags), \
    CURLUE_OUT_OF_MEMORY)                                                                                          \
  X(CURLUcode, curl_url_set, (CURLU * u, CURLUPart what, const char* part, unsigned int flags),                    \
    (u, what, part, flags), CURLUE_OUT_OF_MEMORY)                                                                  \
  X(const char*, curl_url_strerror, (CURLUcode code), (code), "libcurl is not loaded")                             \
  X(CURLM*, curl_multi_init, (void), (), nullptr)                                                                  \
  X(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL * h), (m, h), CURLM_BAD_HANDLE)                             \
  X(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL * h), (m, h), CURLM_BAD_HANDLE)                          \
  X(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running), CURLM_BAD_HANDLE)                      \
  X(CURLMcode, curl_multi_poll, (CURLM * m, curl_waitfd * fds, unsigned int nfds, int timeout_ms, int* ret),       \
    (m, fds, nfds, timeout_ms, ret), CURLM_BAD_HANDLE)                                                             \
  X(CURLMcode, curl_multi_wakeup, (CURLM * m), (m), CURLM_BAD_HANDLE)                                              \
  X(CURLMsg*, curl_multi_info_read, (CURLM * m, int* queued), (m, queued), nullptr)                                \
  X(CURLMcode, curl_multi_cleanup, (CURLM * m), (m), CURLM_BAD_HANDLE)                                             \
  X(CURLSH*, curl_share_init, (void), (), nullptr)                                                                 \
  X(CURLSHcode, curl_share_cleanup, (CURLSH * s), (s), CURLSHE_INVALID)

struct Table {
#define QUARNEL_CURL_FIELD(result, name, params, args, fallback) result(*name) params = nullptr;
  QUARNEL_CURL_FUNCTIONS(QUARNEL_CURL_FIELD)
#undef QUARNEL_CURL_FIELD
  CURLcode (*curl_easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*curl_easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLMcode (*curl_multi_setopt)(CURLM*, CURLMoption, ...) = nullptr;
  CURLSHcode (*curl_share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
};

Error Load(const char* soname, Table& t) {
  DynamicLibrary lib("libcurl", soname);
#define QUARNEL_CURL_RESOLVE(result, name, params, args, fallback) lib.Resolve(t.name, #name);
  QUARNEL_CURL_FUNCTIONS(QUARNEL_CURL_RESOLVE)
#undef QUARNEL_CURL_RESOLVE
  lib.Resolve(t.curl_easy_setopt, "curl_easy_setopt");
  lib.Resolve(t.curl_easy_getinfo, "curl_easy_getinfo");
  lib.Resolve(t.curl_multi_setopt, "curl_multi_setopt");
  lib.Resolve(t.curl_share_setopt, "curl_share_setopt");
  return lib.Done();
}

const LoadedFunctions<Table>& Library() {
  static const LoadedFunctions<Table> loaded([](Table& t) { return Load(kCurlLibrary, t); });
  return loaded;
}

const Table* CurlTable() {
  const LoadedFunctions<Table>& l = Library();
  return l.err ? nullptr : &l.table;
}

}  // namespace

Error CurlGlobalInit() {
  static const Error err = []() -> Error {
    const LoadedFunctions<Table>& l = Library();
    if (l.err) return l.err;
    const CURLcode rc = l.table.curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) return Errorf("cannot set libcurl up: {}", l.table.curl_easy_strerror(rc));
    return Error();
  }();
  return err;
}

Error TryLoadCurl(const char* soname) {
  Table t;
  return Load(soname, t);
}

}  // namespace quarnel::nethttp

using quarnel::nethttp::CurlTable;

extern "C" {

#define QUARNEL_CURL_FORWARD(...) QUARNEL_DYNLIB_FORWARD(CurlTable, __VA_ARGS__)
QUARNEL_CURL_FUNCTIONS(QUARNEL_CURL_FORWARD)
#undef QUARNEL_CURL_FORWARD

// The real variadic functions for curl_varargs.c, which defines ours (in
// C: C++ does not allow va_start after a parameter of enumeration type);
// null when libcurl is not loaded.
void* QuarnelCurlVariadic(int which) {
  const auto* t = CurlTable();
  if (t == nullptr) return nullptr;
  switch (which) {
    case 0: return reinterpret_cast<void*>(t->curl_easy_setopt);
    case 1: return reinterpret_cast<void*>(t->curl_easy_getinfo);
    case 2: return reinterpret_cast<void*>(t->curl_multi_setopt);
    default: return reinterpret_cast<void*>(t->curl_share_setopt);
  }
}

}  // extern "C"
