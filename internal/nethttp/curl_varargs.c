/* libcurl's variadic functions, forwarding to the library's own
 * (curl_loader.cc loads it; QuarnelCurlVariadic hands them over). They
 * are written in C, where va_start may follow the option's enumeration
 * parameter. Each option's argument is read by the type libcurl reads it
 * as, told by the option's number range. */
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <stdarg.h>

void* QuarnelCurlVariadic(int which);

typedef CURLcode (*EasySetopt)(CURL*, CURLoption, ...);
typedef CURLcode (*EasyGetinfo)(CURL*, CURLINFO, ...);
typedef CURLMcode (*MultiSetopt)(CURLM*, CURLMoption, ...);
typedef CURLSHcode (*ShareSetopt)(CURLSH*, CURLSHoption, ...);
typedef void (*AnyFunction)(void);

/* A long, an object pointer, a function pointer, a curl_off_t or a blob
 * pointer, for the options of the easy and multi handles. */
#define QUARNEL_CURL_SETOPT(fn, handle, opt, ap, rc) \
  do {                                               \
    const long kind = (long)(opt);                   \
    if (kind < CURLOPTTYPE_OBJECTPOINT) {            \
      rc = fn(handle, opt, va_arg(ap, long));        \
    } else if (kind < CURLOPTTYPE_FUNCTIONPOINT) {   \
      rc = fn(handle, opt, va_arg(ap, void*));       \
    } else if (kind < CURLOPTTYPE_OFF_T) {           \
      rc = fn(handle, opt, va_arg(ap, AnyFunction)); \
    } else if (kind < CURLOPTTYPE_BLOB) {            \
      rc = fn(handle, opt, va_arg(ap, curl_off_t));  \
    } else {                                         \
      rc = fn(handle, opt, va_arg(ap, void*));       \
    }                                                \
  } while (0)

CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  EasySetopt fn = (EasySetopt)QuarnelCurlVariadic(0);
  CURLcode rc;
  va_list ap;
  if (fn == NULL) return CURLE_FAILED_INIT;
  va_start(ap, opt);
  QUARNEL_CURL_SETOPT(fn, h, opt, ap, rc);
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption opt, ...) {
  MultiSetopt fn = (MultiSetopt)QuarnelCurlVariadic(2);
  CURLMcode rc;
  va_list ap;
  if (fn == NULL) return CURLM_BAD_HANDLE;
  va_start(ap, opt);
  QUARNEL_CURL_SETOPT(fn, m, opt, ap, rc);
  va_end(ap);
  return rc;
}

/* Every piece of information is written through a pointer. */
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  EasyGetinfo fn = (EasyGetinfo)QuarnelCurlVariadic(1);
  void* out;
  va_list ap;
  if (fn == NULL) return CURLE_FAILED_INIT;
  va_start(ap, info);
  out = va_arg(ap, void*);
  va_end(ap);
  return fn(h, info, out);
}

/* Sharing and unsharing take an int (the data kind), the lock functions a
 * function pointer, the user data a pointer. */
CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption opt, ...) {
  ShareSetopt fn = (ShareSetopt)QuarnelCurlVariadic(3);
  CURLSHcode rc;
  va_list ap;
  if (fn == NULL) return CURLSHE_INVALID;
  va_start(ap, opt);
  if (opt == CURLSHOPT_SHARE || opt == CURLSHOPT_UNSHARE) {
    rc = fn(s, opt, va_arg(ap, int));
  } else if (opt == CURLSHOPT_LOCKFUNC || opt == CURLSHOPT_UNLOCKFUNC) {
    rc = fn(s, opt, va_arg(ap, AnyFunction));
  } else {
    rc = fn(s, opt, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}
