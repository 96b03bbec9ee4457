/*
 * Table-driven checks of the negotiation functions: the exact Accept header for a list of
 * protocols, the mapping between protocols and their configured names, and the format picked for a
 * Content-Type. Expected strings are spelled out in full, so a change to a media type, a weight or
 * an error text shows up here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/promengine/textparse/negotiate.h"

namespace quarnel::promengine::textparse {
namespace {

using P = ScrapeProtocol;

TEST(AcceptHeader, WeighsProtocolsInOrder) {
  struct {
    std::vector<P> protocols;
    std::string want;
  } cases[] = {
      {{P::OpenMetricsText100, P::OpenMetricsText001, P::PrometheusText100, P::PrometheusText004},
       "application/openmetrics-text;version=1.0.0;q=0.6,application/openmetrics-text;version=0.0.1;q=0.5,"
       "text/plain;version=1.0.0;escaping=allow-utf-8;q=0.4,text/plain;version=0.0.4;q=0.3,*/*;q=0.2"},
      {{P::PrometheusProto, P::OpenMetricsText100, P::OpenMetricsText001, P::PrometheusText100, P::PrometheusText004},
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.6,"
       "application/openmetrics-text;version=1.0.0;q=0.5,application/openmetrics-text;version=0.0.1;q=0.4,"
       "text/plain;version=1.0.0;escaping=allow-utf-8;q=0.3,text/plain;version=0.0.4;q=0.2,*/*;q=0.1"},
      {{P::PrometheusText004, P::PrometheusText004}, "text/plain;version=0.0.4;q=0.6,*/*;q=0.5"},
      {{}, "*/*;q=0.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptHeader(c.protocols), c.want);
}

TEST(ScrapeProtocol, NamesRoundTrip) {
  // This also guards the order of the protocol table: the name is looked up by the enumerator's
  // index, while parsing returns the protocol stored in the row, so a misplaced row gives back a
  // different value.
  for (P p :
       {P::PrometheusProto, P::OpenMetricsText100, P::OpenMetricsText001, P::PrometheusText100, P::PrometheusText004}) {
    EXPECT_EQ(ParseScrapeProtocol(ScrapeProtocolName(p)), p);
  }
  EXPECT_EQ(ScrapeProtocolName(P::OpenMetricsText100), "OpenMetricsText1.0.0");
  // Names are matched exactly, unlike media types, whose case is ignored.
  EXPECT_EQ(ParseScrapeProtocol("openmetricstext1.0.0"), std::nullopt);
  EXPECT_EQ(ParseScrapeProtocol(""), std::nullopt);
}

TEST(FormatForContentType, PicksTheParserOrTheFallback) {
  // `fallback_used` is compared only when a format is returned and `error` only when none is, so
  // the other field has no effect in a row.
  struct {
    const char* content_type;
    std::optional<P> fallback;
    std::optional<Format> want;
    bool fallback_used;
    const char* error;
  } cases[] = {
      {"text/plain; version=0.0.4; charset=utf-8", std::nullopt, Format::PrometheusText, false, ""},
      {"Text/Plain;version=1.0.0;escaping=allow-utf-8", std::nullopt, Format::PrometheusText, false, ""},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", std::nullopt, Format::OpenMetrics, false, ""},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited", std::nullopt,
       Format::PrometheusProto, false, ""},
      {"application/vnd.google.protobuf;encoding=\"delimited\";proto=\"io.prometheus.client.MetricFamily\"",
       std::nullopt, Format::PrometheusProto, false, ""},
      // Protobuf that is not delimited MetricFamily messages is not ours.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text", std::nullopt,
       std::nullopt, false,
       "unsupported Content-Type \"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=text\" and no fallback scrape protocol"},
      {"application/json", P::PrometheusText004, Format::PrometheusText, true, ""},
      {"", P::OpenMetricsText100, Format::OpenMetrics, true, ""},
      {"", P::PrometheusProto, Format::PrometheusProto, true, ""},
      {"", std::nullopt, std::nullopt, false, "missing Content-Type and no fallback scrape protocol"},
      {"text/html", std::nullopt, std::nullopt, false,
       "unsupported Content-Type \"text/html\" and no fallback scrape protocol"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto got = FormatForContentType(c.content_type, c.fallback, &error);
    // Has to be fatal: the branch below dereferences c.want on the strength of got alone, which is
    // valid only if both are set or both empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.content_type;
    if (got) {
      EXPECT_EQ(got->format, *c.want) << c.content_type;
      EXPECT_EQ(got->fallback, c.fallback_used) << c.content_type;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

}  // namespace
}  // namespace quarnel::promengine::textparse
