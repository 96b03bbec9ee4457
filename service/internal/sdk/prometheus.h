// The Prometheus text exposition of a meter provider's snapshot. Names and
// label names outside Prometheus' classic character set (dotted names such
// as "tessark.receiver.produced.items") are written in the quoted syntax:
//
//   # TYPE "tessark.receiver.produced.items" counter
//   {"tessark.receiver.produced.items",otel_scope_name="quarnel/service"} 3
//
// Scrapers that do not announce UTF-8 names ("escaping=allow-utf-8" in their
// Accept header; older Prometheus servers refuse the quoted syntax and drop
// the whole scrape) get such names with every character outside the classic
// set written as "_" (see AcceptsUTF8Names and escape_names).
//
// Serving the text over HTTP is the caller's business.
#pragma once

#include <string>
#include <vector>

#include "service/internal/sdk/sdk.h"

namespace quarnel::service::sdk {

struct PrometheusOptions {
  bool without_type_suffix = false;  // no "_total" on counters
  bool without_units = false;        // no unit suffix ("_seconds", "_bytes" ...)
  bool without_scope_info = false;   // no otel_scope_* labels
  bool escape_names = false;         // "_" for characters outside the classic set, never quoted
};

// Whether an Accept header asks for UTF-8 names ("escaping=allow-utf-8").
bool AcceptsUTF8Names(std::string_view accept);
// The Content-Type of the text written with or without escaped names.
std::string_view PrometheusContentType(bool escape_names);

std::string WritePrometheusText(const std::vector<Point>& points, const PrometheusOptions& opts = {});

}  // namespace quarnel::service::sdk
