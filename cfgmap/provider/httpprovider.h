// The "http" and "https" providers: download a configuration with GET.
//
// Both share one implementation told apart by the scheme. Every request has
// a time limit and a body-size limit, so a server that never answers or one
// that sends without end fails instead of hanging or exhausting memory.
// https verifies the server's certificate against the system's authorities
// (plus ca_cert_path when given); redirects stay on the same scheme (https)
// or on http/https (http).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "cfgmap/provider.h"

namespace quarnel::cfgmap::configurablehttpprovider {

enum class SchemeType { HTTP, HTTPS };

struct Options {
  std::string ca_cert_path;                  // extra PEM authorities to trust (https)
  bool insecure_skip_verify = false;         // skip verification of the server's certificate
  std::chrono::milliseconds timeout{30000};  // whole request, redirects included
  size_t max_body_size = size_t(16) << 20;
};

std::unique_ptr<Provider> New(SchemeType scheme, const ProviderSettings& settings, Options opts = {});

}  // namespace quarnel::cfgmap::configurablehttpprovider

namespace quarnel::cfgmap::httpprovider {
inline constexpr std::string_view kSchemeName = "http";
ProviderFactory NewFactory(configurablehttpprovider::Options opts = {});
}  // namespace quarnel::cfgmap::httpprovider

namespace quarnel::cfgmap::httpsprovider {
inline constexpr std::string_view kSchemeName = "https";
ProviderFactory NewFactory(configurablehttpprovider::Options opts = {});
}  // namespace quarnel::cfgmap::httpsprovider
