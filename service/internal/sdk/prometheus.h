// The Prometheus text exposition of a meter provider's snapshot. Names and
// label names outside Prometheus' classic character set (dotted names such
// as "tessark.receiver.produced.items") are written in the quoted syntax:
//
//   # TYPE "tessark.receiver.produced.items" counter
//   {"tessark.receiver.produced.items",otel_scope_name="quarnel/service"} 3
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
};

std::string WritePrometheusText(const std::vector<Point>& points, const PrometheusOptions& opts = {});

}  // namespace quarnel::service::sdk
