// The skip expression of spans from legacy include/exclude properties: true
// for a span that does not match include or does match exclude; null when
// neither is configured (nothing is skipped).
//
//   Result<BoolExprPtr<tslspan::TransformContext>> skip = filterspan::NewSkipExpr(cfg.match_config);
//
// A side's properties are validated first (ValidateForSpans, its messages
// unwrapped), then built; filter set errors come wrapped: "error creating
// service name filters: %w", "error creating span name filters: %w", "error
// creating span kind filters: %w" and those of filtermatcher::NewMatcher.
// Include is built before exclude. A span matches when, in this order, its
// resource's service.name in text form (or "<nil-service-name>" without
// one) matches services, its name matches span_names, its kind's name
// (SPAN_KIND_UNSPECIFIED, SPAN_KIND_INTERNAL, SPAN_KIND_SERVER,
// SPAN_KIND_CLIENT, SPAN_KIND_PRODUCER, SPAN_KIND_CONSUMER; "" for any other
// number) matches span_kinds, and the shared properties match. Evaluation
// never fails.
//
// With the gate filter.filterspan.useTSLBridge on, properties are converted
// into conditions instead (filtermatcher/gates.h).
#pragma once

#include "internal/filter/expr/expr.h"
#include "internal/filter/filterconfig/filterconfig.h"

namespace quarnel::tsl::tslspan {
class TransformContext;
}

namespace quarnel::filterspan {

Result<filter::expr::BoolExprPtr<tsl::tslspan::TransformContext>> NewSkipExpr(const filterconfig::MatchConfig& mc);

}  // namespace quarnel::filterspan
