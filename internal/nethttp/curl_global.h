// libcurl's process-wide set-up, done once, by the first user that is about
// to transfer something. It also sets OpenSSL up (configuration, providers,
// error texts), which costs about 4 MB of resident memory, so nothing calls
// it before a transfer needs it: an agent whose HTTP clients stay idle never
// pays for it. Thread-safe (a function-local static; libcurl's own set-up
// is thread-safe too).
#pragma once

#include <curl/curl.h>

namespace quarnel::nethttp {

// True when the set-up succeeded (the first call's outcome).
inline bool CurlGlobalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

}  // namespace quarnel::nethttp
