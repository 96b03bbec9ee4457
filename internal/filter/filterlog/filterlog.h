// The skip expression of log records from legacy include/exclude
// properties: true for a record that does not match include or does match
// exclude; null when neither is configured (nothing is skipped).
//
//   Result<BoolExprPtr<tsllog::TransformContext>> skip = filterlog::NewSkipExpr(cfg.match_config);
//
// A side's properties are validated first (ValidateForLogs, its messages
// unwrapped), then built; filter set errors come wrapped: "error creating
// log record body filters: %w", "error creating log record severity text
// filters: %w" and those of filtermatcher::NewMatcher. Include is built
// before exclude. A record matches when, in this order, its body's text
// (strings as they are, numbers and booleans as text, maps and lists as
// JSON, bytes as base64) matches log_bodies, its severity text matches
// log_severity_texts, its severity number is at least min (an unspecified
// number matches only with match_undefined), and the shared properties
// match. Evaluation never fails.
//
// With the gate filter.filterlog.useTSLBridge on, properties are converted
// into conditions instead (filtermatcher/gates.h).
#pragma once

#include "internal/filter/expr/expr.h"
#include "internal/filter/filterconfig/filterconfig.h"

namespace quarnel::tsl::tsllog {
class TransformContext;
}

namespace quarnel::filterlog {

Result<filter::expr::BoolExprPtr<tsl::tsllog::TransformContext>> NewSkipExpr(const filterconfig::MatchConfig& mc);

}  // namespace quarnel::filterlog
