// libcrypto and libssl, loaded by their first user.
//
// The program does not link OpenSSL (openssl_loader.cc): loading the two
// libraries at start costs about 1.7 MB resident (their relocations and the
// loader's work) even when no TLS is configured and nothing is hashed. The
// OpenSSL functions the program calls are defined there under their own
// names and forward to the libraries, which the first call loads.
//
// Every user calls LoadCrypto() (hashing) or LoadSsl() (TLS) before its
// first OpenSSL call, where it can still fail with the error, e.g. when it
// builds a TLS context or the component that will hash. Once one of them
// returned no error, the functions of that library are there for the life
// of the process. Without it they return their failure values (null,
// 0 ...). Thread-safe.
#pragma once

#include "internal/base/error.h"

namespace quarnel::tlslib {

// Empty when libcrypto (libcrypto.so.3) is loaded with every function the
// program calls; else why not, e.g. "cannot load libcrypto
// (libcrypto.so.3): <the loader's reason>". The first call's outcome.
Error LoadCrypto();

// The same for libssl (libssl.so.3), and libcrypto before it.
Error LoadSsl();

// Exposed for tests: loads a library by soname as libcrypto or libssl and
// resolves every function the program uses from it, without keeping it.
Error TryLoadCrypto(const char* soname);
Error TryLoadSsl(const char* soname);

}  // namespace quarnel::tlslib
