// libcurl's functions, resolved from the library loaded when first needed.
//
// The agent does not link libcurl: its dependencies (GnuTLS, p11-kit,
// Kerberos, LDAP, RTMP, SSH and more, about 3.5 MB resident with their
// set-up) would load and initialise at every start, while most agents make
// no outgoing HTTP request for a long time or ever. Every libcurl function
// the code calls is defined here under its own name and forwards to the
// library, which the first call loads (dlopen of the library's ABI name).
// When the library cannot be loaded, CurlGlobalInit, which every user calls
// before anything else, returns why, and the functions return their
// failure values (a null handle, CURLE_FAILED_INIT ...).
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <cstdarg>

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
  Error err = lib.Done();
  if (err) t = Table{};
  return err;
}

struct Loaded {
  Table table;
  Error err;
};

const Loaded& Library() {
  static const Loaded loaded = [] {
    Loaded l;
    l.err = Load(kCurlLibrary, l.table);
    return l;
  }();
  return loaded;
}

const Table* CurlTable() {
  const Loaded& l = Library();
  return l.err ? nullptr : &l.table;
}

}  // namespace

Error CurlGlobalInit() {
  static const Error err = []() -> Error {
    const Loaded& l = Library();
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

#define QUARNEL_CURL_FORWARD(result, name, params, args, fallback) \
  result name params {                                             \
    const auto* t = CurlTable();                                   \
    return t != nullptr ? t->name args : fallback;                 \
  }
QUARNEL_CURL_FUNCTIONS(QUARNEL_CURL_FORWARD)
#undef QUARNEL_CURL_FORWARD

// The options of the easy and multi handles take a long, an object
// pointer, a function pointer, a curl_off_t or a blob pointer, told by the
// option's number range (as libcurl itself reads them).
#define QUARNEL_CURL_SETOPT(t, fn, handle, opt, ap, rc) \
  do {                                                  \
    if ((opt) < CURLOPTTYPE_OBJECTPOINT) {              \
      rc = t->fn(handle, opt, va_arg(ap, long));        \
    } else if ((opt) < CURLOPTTYPE_FUNCTIONPOINT) {     \
      rc = t->fn(handle, opt, va_arg(ap, void*));       \
    } else if ((opt) < CURLOPTTYPE_OFF_T) {             \
      rc = t->fn(handle, opt, va_arg(ap, void (*)()));  \
    } else if ((opt) < CURLOPTTYPE_BLOB) {              \
      rc = t->fn(handle, opt, va_arg(ap, curl_off_t));  \
    } else {                                            \
      rc = t->fn(handle, opt, va_arg(ap, void*));       \
    }                                                   \
  } while (false)

CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  const auto* t = CurlTable();
  if (t == nullptr) return CURLE_FAILED_INIT;
  CURLcode rc;
  va_list ap;
  va_start(ap, opt);
  QUARNEL_CURL_SETOPT(t, curl_easy_setopt, h, opt, ap, rc);
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption opt, ...) {
  const auto* t = CurlTable();
  if (t == nullptr) return CURLM_BAD_HANDLE;
  CURLMcode rc;
  va_list ap;
  va_start(ap, opt);
  QUARNEL_CURL_SETOPT(t, curl_multi_setopt, m, opt, ap, rc);
  va_end(ap);
  return rc;
}

#undef QUARNEL_CURL_SETOPT

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const auto* t = CurlTable();
  if (t == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return t->curl_easy_getinfo(h, info, out);
}

// Sharing and unsharing take an int (the data kind), the lock functions a
// function pointer, the user data a pointer.
CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption opt, ...) {
  const auto* t = CurlTable();
  if (t == nullptr) return CURLSHE_INVALID;
  CURLSHcode rc;
  va_list ap;
  va_start(ap, opt);
  if (opt == CURLSHOPT_SHARE || opt == CURLSHOPT_UNSHARE) {
    rc = t->curl_share_setopt(s, opt, va_arg(ap, int));
  } else if (opt == CURLSHOPT_LOCKFUNC || opt == CURLSHOPT_UNLOCKFUNC) {
    rc = t->curl_share_setopt(s, opt, va_arg(ap, void (*)()));
  } else {
    rc = t->curl_share_setopt(s, opt, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

}  // extern "C"
