// The otlp_http exporter's factory (type "otlp_http", deprecated alias
// "otlphttp"): traces, metrics and logs Stable, profiles Alpha.
//
// Each signal posts to its own URL: the signal's `<signal>_endpoint`
// unchanged, or `endpoint` + "/v1/<signal>" ("/v1development/profiles").
// Texts: "%s_endpoint must be a valid URL", "either endpoint or %s_endpoint
// must be specified", and the URL parser's own error for a composed URL.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "component/exporter/exporter.h"
#include "component/telemetry/telemetry.h"
#include "exporter/exporterhelper/exporter.h"
#include "exporter/otlphttpexporter/config.h"
#include "internal/coreinternal/parseutils/url.h"

namespace quarnel::otlphttpexporter {

// The header the profiles exporter always sends with the value "1".
inline constexpr std::string_view kProfilesVersionHeader = "otlp-profiles-development-version";

component::Type ComponentType();    // "otlp_http"
component::Type DeprecatedAlias();  // "otlphttp"

std::shared_ptr<xexporter::Factory> NewFactory();

// The signal URL from the signal's own endpoint, else from `endpoint`.
Result<parseutils::URL> ComposeSignalURL(const Config& cfg, std::string_view signal_override, std::string_view signal,
                                         std::string_view version);

// server.address, then url.path when non-empty, then server.port when the
// URL has a decimal port.
std::vector<telemetry::KeyValue> EndpointAttributes(const parseutils::URL& url);

Result<exporterhelper::ExporterPtr<ttrace::Traces>> CreateTraces(const Context& ctx,
                                                                 const component::CreateSettings& set,
                                                                 const component::ConfigPtr& cfg);
Result<exporterhelper::ExporterPtr<tmetric::Metrics>> CreateMetrics(const Context& ctx,
                                                                    const component::CreateSettings& set,
                                                                    const component::ConfigPtr& cfg);
Result<exporterhelper::ExporterPtr<tlog::Logs>> CreateLogs(const Context& ctx, const component::CreateSettings& set,
                                                           const component::ConfigPtr& cfg);
// Works on a copy of the record whose headers carry the profiles version
// header with the value "1"; declares that it mutates data.
Result<exporterhelper::ExporterPtr<tprofile::Profiles>> CreateProfiles(const Context& ctx,
                                                                       const component::CreateSettings& set,
                                                                       const component::ConfigPtr& cfg);

}  // namespace quarnel::otlphttpexporter
