// libcurl, loaded and set up once, by the first user that is about to
// transfer something.
//
// The program does not link libcurl (internal/nethttp/curl_loader.cc): the
// first call here loads the library with its dependencies (GnuTLS,
// Kerberos, LDAP ...), and libcurl's set-up also sets OpenSSL up
// (configuration, providers, error texts), together several megabytes of
// resident memory. So nothing calls it before a transfer needs it: an agent
// whose HTTP clients stay idle never pays for it. Every user calls it before
// any other libcurl function and fails its request with the error.
// Thread-safe (function-local statics; libcurl's own set-up is thread-safe
// too).
#pragma once

#include "internal/base/error.h"

namespace quarnel::nethttp {

// Empty when libcurl is loaded and set up; else why not (the first call's
// outcome), e.g. "cannot load libcurl (libcurl.so.4): <the loader's reason>".
Error CurlGlobalInit();

// Exposed for tests: loads the library by soname and resolves every
// function the program uses, without using it.
Error TryLoadCurl(const char* soname);

}  // namespace quarnel::nethttp
