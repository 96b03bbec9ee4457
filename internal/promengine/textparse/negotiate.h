// Content negotiation of a scrape: the Accept header from the job's
// scrape_protocols, and the parser format from the answer's Content-Type.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/promengine/textparse/parser.h"

namespace quarnel::promengine::textparse {

enum class ScrapeProtocol : uint8_t {
  PrometheusProto,
  OpenMetricsText100,
  OpenMetricsText001,
  PrometheusText100,
  PrometheusText004,
};

// "PrometheusProto", "OpenMetricsText1.0.0", "OpenMetricsText0.0.1",
// "PrometheusText1.0.0", "PrometheusText0.0.4".
std::string_view ScrapeProtocolName(ScrapeProtocol p);
std::optional<ScrapeProtocol> ParseScrapeProtocol(std::string_view name);
// The media type with parameters that asks for the protocol.
std::string_view ScrapeProtocolMediaType(ScrapeProtocol p);
Format ScrapeProtocolFormat(ScrapeProtocol p);

// The protocols in order of preference with falling q-weights, the first
// at 0.(N+1) for the N known protocols, then "*/*" at the next weight;
// a protocol named twice counts once.
std::string AcceptHeader(std::span<const ScrapeProtocol> protocols);

struct FormatChoice {
  Format format = Format::PrometheusText;
  // The Content-Type was missing or unknown and the fallback was taken.
  bool fallback = false;
};

// The parser for a Content-Type: protobuf only as delimited
// io.prometheus.client.MetricFamily messages; a missing or unknown type
// takes `fallback`, and without one is an error: "missing Content-Type and
// no fallback scrape protocol" or "unsupported Content-Type \"<type>\" and
// no fallback scrape protocol".
std::optional<FormatChoice> FormatForContentType(std::string_view content_type, std::optional<ScrapeProtocol> fallback,
                                                 std::string* error);

}  // namespace quarnel::promengine::textparse
